/* json.rex: a small JSON service. GET /api/echo?name=value&... answers    */
/* with the fields of the query as one JSON object; GET /api/status with   */
/* some server items. Run it with FILTER json.rex.                         */
/* The query is taken from the raw request line (argument 2): the selector */
/* (argument 3) arrives %-decoded, so in it a value holding %26 ("&") or   */
/* %3D ("=") can no longer be told from the separators.                    */
signal on syntax                /* a REXX error must not stop the server  */
signal on error                 /* a refused or failed command            */
parse arg source, request, selector
parse var request method target protocol .
parse var target path '?' query
/* The status lines below name the version the server names on its own:  */
/* HTTP/1.1 to a client that speaks it, so that its connection is kept.    */
version = 'HTTP/1.0'
if protocol = 'HTTP/1.1' then version = 'HTTP/1.1'

select
  when method <> 'GET' & method <> 'HEAD' then
    call answer 405 'Method Not Allowed', '{"error":"only GET and HEAD"}'
  when path = '/api/echo' then call answer 200 'OK', '{'members(query)'}'
  when path = '/api/status' then do
    'EXTRACT SERVERSOFTWARE CLIENTS TRANSACTIONS'
    call answer 200 'OK', '{"server":'quoted(serversoftware)',' ||,
      '"clients":'clients',"transactions":'transactions'}'
  end
  otherwise call answer 404 'Not Found', '{"error":"no such resource"}'
end
exit

/* Sends json with the status; VAR with TYPE gives it its Content-Length.  */
answer: procedure expose version
  parse arg status, json
  'RESPONSE' version status
  json = json || '0a'x
  'VAR TYPE application/json NAME json'
  return

/* The fields of a raw query as JSON members: "name":"value",...           */
members: procedure
  parse arg query
  out = ''
  do while query \== ''
    parse var query field '&' query
    if field == '' then iterate
    parse var field name '=' value
    name = PACKUR(translate(name, ' ', '+'))    /* "+" is a blank, "%2B" */
    value = PACKUR(translate(value, ' ', '+'))  /* a plus                */
    if out \== '' then out = out','
    out = out || quoted(name)':'quoted(value)
  end
  return out

/* text as a JSON string: quotes, backslashes and control characters       */
/* escaped.                                                                */
quoted: procedure
  parse arg text
  out = ''
  do while text \== ''
    at = verify(text, '"\' || xrange('00'x, '1f'x), 'M')
    if at = 0 then return '"'out || text'"'
    c = substr(text, at, 1)
    if c = '"' | c = '\' then special = '\'c
    else special = '\u00'c2x(c)
    out = out || left(text, at - 1) || special
    text = substr(text, at + 1)
  end
  return '"'out'"'

error:                          /* RC > 0: refused; RC < 0: failed        */
  if rc < 0 then exit           /* the client went away or a limit struck */
  'AUDIT filter: RC' rc 'from line' sigl
  if COMPLETED() then exit
  exit 'STRING The server could not answer this request.'

syntax:                         /* a REXX error in this program           */
  'AUDIT filter: REXX error' rc 'in line' sigl':' errortext(rc)
  if COMPLETED() then exit
  exit 'STRING The server could not answer this request.'
