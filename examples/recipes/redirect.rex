/* redirect.rex: pages that moved. /old/<page> answers 301 Moved           */
/* Permanently with the new place /new/<page> (query kept), which answers  */
/* with a page of its own; /docs sends to the manual with 302 Found. Run   */
/* it with FILTER redirect.rex.                                            */
/* Location names an absolute URL, built from the Host header line the     */
/* client sent (or the address and port it reached), with https when a     */
/* proxy on this machine says the client came over TLS.                    */
signal on syntax                /* a REXX error must not stop the server  */
signal on error                 /* a refused or failed command            */
parse arg source, request, selector
parse var source server_addr server_port . client .
parse var request . target protocol .
parse var selector path '?' .
crlf = '0d0a'x
/* The status lines below name the version the server names on its own:  */
/* HTTP/1.1 to a client that speaks it, so that its connection is kept.    */
version = 'HTTP/1.0'
if protocol = 'HTTP/1.1' then version = 'HTTP/1.1'

select
  when left(path, 4) == 'old/' then
    call redirect '301 Moved Permanently', '/new/'substr(target, 6)
  when path == 'docs' then
    call redirect '302 Found', '/new/manual.html'
  when left(path, 4) == 'new/' & verify(substr(path, 5), safe()) = 0 then do
    page = '<!doctype html>'crlf'<html><head><meta charset="utf-8">' ||,
      '<title>Moved here</title></head>'crlf ||,
      '<body><p>This is the new place of' substr(path, 5)'.</p></body></html>'crlf
    'VAR TYPE text/html;charset=utf-8 NAME page'
  end
  otherwise do
    'RESPONSE' version '404 Not Found'
    exit 'STRING Nothing here; try /old/index.html.'
  end
end
exit

/* Answers with the status and a Location header line for where (a path   */
/* from the raw request line, still %-encoded as a URL must be), and a     */
/* short page for clients that do not follow.                              */
redirect: procedure expose server_addr server_port client crlf version
  parse arg status, where
  url = scheme()'://'host() || where
  'RESPONSE' version status
  'HEADER ADD Location:' url
  shown = escape(url)
  page = '<!doctype html>'crlf'<html><head><title>Moved</title></head>' ||,
    '<body><p>See <a href="'shown'">'shown'</a>.</p></body></html>'crlf
  'VAR TYPE text/html NAME page'
  return

/* The host the client asked for, if it is a plain host name or address   */
/* (with a port); else the address and port the connection reached.       */
host: procedure expose server_addr server_port
  host = REQFIELD('Host')
  if host \== '' & verify(host, safe()':[]') = 0 then return host
  return server_addr':'server_port

scheme: procedure expose client
  if client == '127.0.0.1' & REQFIELD('X-Forwarded-Proto') == 'https' then return 'https'
  return 'http'

/* Text made safe to show inside HTML.                                     */
escape: procedure
  parse arg text
  text = changestr('&', text, '&amp;')
  text = changestr('<', text, '&lt;')
  text = changestr('>', text, '&gt;')
  return changestr('"', text, '&quot;')

/* The characters of a plain name.                                         */
safe: return 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-'

error:                          /* RC > 0: refused; RC < 0: failed        */
  if rc < 0 then exit           /* the client went away or a limit struck */
  'AUDIT filter: RC' rc 'from line' sigl
  if COMPLETED() then exit
  if symbol('version') <> 'VAR' then version = 'HTTP/1.0'  /* in a procedure */
  'RESPONSE' version '500 Internal Server Error'
  exit 'STRING The server could not answer this request.'

syntax:                         /* a REXX error in this program           */
  'AUDIT filter: REXX error' rc 'in line' sigl':' errortext(rc)
  if COMPLETED() then exit
  if symbol('version') <> 'VAR' then version = 'HTTP/1.0'  /* in a procedure */
  'RESPONSE' version '500 Internal Server Error'
  exit 'STRING The server could not answer this request.'
