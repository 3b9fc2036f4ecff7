-- Goes with haproxy.cfg, installed as /etc/haproxy/maintenance.lua and
-- loaded by its "lua-load" line (Debian's haproxy is built with Lua).
--
--   http-response lua.maintenance-page <backend> <page> [if <condition>]
--
-- replaces the reply on its way to the visitor (an error the site sent
-- itself) with the maintenance service's <page> (/500, /502 or
-- /maintenance) for the visitor's host and language, keeping the reply's
-- status. The service's address is that of a server of <backend> (the one
-- haproxy.cfg sends pages to) that its health check finds up, so it is
-- written down only once. The page is asked for here, not through the
-- backend, so its retry-on does not apply: an instance that has stopped
-- since its last health check leaves the site's reply as it is.
--
-- HAProxy sends a reply made here from one buffer: a page larger than
-- kMaxPage stays unsent, and the visitor gets the site's own reply instead
-- (raise tune.bufsize in the global section to allow larger ones). The site's
-- reply is kept too when the service is down or does not answer with a page.

local kMaxPage = 15000
-- The same as the Retry-After that haproxy.cfg adds to the maintenance page.
local kRetryAfter = "300"

-- The address of a server of <backend> that its health check finds up (or
-- that has no check), or nil. The HTTP client of HAProxy 2.6 takes its time
-- with a server that refuses connections (it tries again for 3 s), so a
-- service known to be down is not asked at all.
local function serviceAddress(backend)
  local proxy = core.backends[backend]
  if not proxy then
    return nil
  end
  for _, server in pairs(proxy.servers) do
    local status = server:get_stats().status or ""
    if status:sub(1, 2) == "UP" or status == "no check" then
      return server:get_addr()
    end
  end
  return nil
end

-- A header of a reply from core.httpclient: its values are numbered from 0
-- in HAProxy 2.6 and from 1 in later versions.
local function firstValue(headers, name)
  local values = headers and headers[name]
  if values then
    return values[0] or values[1]
  end
  return nil
end

core.register_action("maintenance-page", { "http-res" }, function(txn, backend, page)
  local address = serviceAddress(backend)
  if not address then
    txn:Warning("maintenance-page: no server of backend " .. backend .. " is up")
    return
  end
  -- The frontend keeps the host (without its port) and the visitor's
  -- Accept-Language in variables: the request is gone by now.
  local headers = { ["host"] = { txn:get_var("txn.host") or "" } }
  local language = txn:get_var("txn.accept_language")
  if language then
    headers["accept-language"] = { language }
  end
  local page_reply = core.httpclient():get{ url = "http://" .. address .. page, headers = headers }
  if not page_reply or page_reply.status ~= 200 or not page_reply.body then
    txn:Warning("maintenance-page: no page " .. page .. " from " .. address)
    return
  end
  if #page_reply.body > kMaxPage then
    txn:Warning("maintenance-page: page " .. page .. " is larger than " .. kMaxPage .. " bytes")
    return
  end
  local reply = txn:reply{ status = tonumber(txn.sf:status()) }
  reply:add_header("content-type", firstValue(page_reply.headers, "content-type") or "text/html")
  reply:add_header("cache-control", "no-store")
  if page == "/maintenance" then
    reply:add_header("retry-after", kRetryAfter)
  end
  reply:set_body(page_reply.body)
  txn:done(reply)
end, 2)
