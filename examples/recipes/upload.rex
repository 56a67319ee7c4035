/* upload.rex: file upload. GET / answers with a form that sends one file  */
/* as browsers do (multipart/form-data); POST /upload stores the file     */
/* under uploads/ and answers 201 Created with its name and size; PUT     */
/* /upload/<name> stores the request body as it is (curl -T file URL),    */
/* sent with its length or in chunks. A body whose length is above         */
/* LIMITBODY is refused with 413 before it is read: READ would halt the    */
/* transaction, and the client would get no answer at all. A chunked body */
/* names no length: READ answers 413 itself when it passes LIMITBODY.      */
/* Run it with FILTER upload.rex.                                         */
signal on syntax                /* a REXX error must not stop the server  */
signal on error                 /* a refused or failed command            */
parse arg source, request, selector
parse var request method . protocol .
parse var selector path '?' .
crlf = '0d0a'x
/* The status lines below name the version the server names on its own:  */
/* HTTP/1.1 to a client that speaks it, so that its connection is kept.    */
version = 'HTTP/1.0'
if protocol = 'HTTP/1.1' then version = 'HTTP/1.1'

select
  when method == 'GET' & path == '' then
    call page '200 OK', '<form method="post" action="/upload"' ||,
      ' enctype="multipart/form-data">'crlf ||,
      '<p><input type="file" name="file"> <button type="submit">Send</button></p>' ||,
      crlf'</form>'
  when method == 'POST' & path == 'upload' then call take_form
  when method == 'PUT' & left(path, 7) == 'upload/' then call take_body substr(path, 8)
  otherwise call page '404 Not Found', 'There is nothing here.'
end
exit

/* A posted form: stores the first part that holds a file.                 */
take_form: procedure expose crlf version
  if \body_fits() then return
  parse value REQFIELD('Content-Type') with kind ';' params
  parse var params 'boundary=' boundary ';'
  boundary = strip(strip(boundary), 'B', '"')
  if translate(strip(kind)) \== 'MULTIPART/FORM-DATA' | boundary == '' then do
    call page '400 Bad Request', 'Send the file as multipart/form-data.'
    return
  end
  'READ BODY VAR body'
  /* Each part follows a line "--boundary"; its header lines end at an    */
  /* empty line, its content at the CR LF before the next such line.      */
  delimiter = crlf'--'boundary
  empty_line = crlf || crlf
  parse value crlf || body with (delimiter) body
  do while left(body, 2) == crlf
    parse var body (crlf) headers (empty_line) content (delimiter) body
    parse var headers 'filename="' name '"'
    if name \== '' then do
      call store name, content
      return
    end
  end
  call page '400 Bad Request', 'The form held no file.'
  return

/* A PUT: the body is the file, written by the server itself.              */
take_body: procedure expose crlf version
  parse arg name
  name = plain(name)
  if name == '' then do
    call page '400 Bad Request', 'That file name is not taken.'
    return
  end
  if \body_fits() then return
  if REQFIELD('Content-Length') == '' then do
    /* Chunked: taken whole first, so a body past LIMITBODY leaves no file */
    'READ BODY VAR body'
    call store name, body
    return
  end
  'READ BODY FILE NAME uploads/'name
  call page '201 Created', 'Stored' name '('REQFIELD('Content-Length') 'bytes).'
  return

/* Writes content to uploads/<name> and answers with what was stored.      */
store: procedure expose crlf version
  parse arg name, content
  name = plain(name)
  if name == '' then do
    call page '400 Bad Request', 'That file name is not taken.'
    return
  end
  file = 'uploads/'name
  if stream(file, 'C', 'OPEN WRITE REPLACE') \== 'READY:' then do
    call page '500 Internal Server Error', 'The file could not be stored.'
    return
  end
  unwritten = charout(file, content)
  call stream file, 'C', 'CLOSE'
  if unwritten > 0 then call page '500 Internal Server Error', 'The file could not be stored.'
  else call page '201 Created', 'Stored' name '('length(content) 'bytes).'
  return

/* The last part of a client's file name, if it is a plain name.           */
plain: procedure
  parse arg name
  name = substr(name, max(lastpos('/', name), lastpos('\', name)) + 1)
  safe = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-'
  if name == '' | left(name, 1) == '.' | verify(name, safe) > 0 then return ''
  return name

/* True when the request gives the body's length and it is within         */
/* LIMITBODY, or sends it in chunks (READ holds those to LIMITBODY); else  */
/* answers 411 or 413 itself and gives false.                              */
body_fits: procedure expose crlf version
  size = REQFIELD('Content-Length')
  if size == '' & REQFIELD('Transfer-Encoding') \== '' then return 1
  if \datatype(size, 'W') then do
    call page '411 Length Required', 'Send the file with its length.'
    return 0
  end
  'EXTRACT LIMITBODY'           /* in kilobytes of 1000 bytes             */
  if size > limitbody * 1000 then do
    call page '413 Request Entity Too Large', 'At most' limitbody 'kB can be sent.'
    return 0
  end
  return 1

/* Answers with status and a page around html.                             */
page: procedure expose crlf version
  parse arg status, html
  'RESPONSE' version status
  page = '<!doctype html>'crlf'<html><head><meta charset="utf-8">' ||,
    '<title>Upload</title></head>'crlf'<body><h1>Upload</h1>'crlf ||,
    html || crlf'</body></html>'crlf
  'VAR TYPE text/html;charset=utf-8 NAME page'
  return

error:                          /* RC > 0: refused; RC < 0: failed        */
  if rc < 0 then exit           /* the client went away or a limit struck */
  if COMPLETED() then exit      /* the server has answered a body READ    */
                                /* could not take; its E record says why  */
  'AUDIT filter: RC' rc 'from line' sigl
  if symbol('version') <> 'VAR' then version = 'HTTP/1.0'  /* in a procedure */
  'RESPONSE' version '500 Internal Server Error'
  exit 'STRING The server could not answer this request.'

syntax:                         /* a REXX error in this program           */
  'AUDIT filter: REXX error' rc 'in line' sigl':' errortext(rc)
  if COMPLETED() then exit
  if symbol('version') <> 'VAR' then version = 'HTTP/1.0'  /* in a procedure */
  'RESPONSE' version '500 Internal Server Error'
  exit 'STRING The server could not answer this request.'
