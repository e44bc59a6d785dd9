-- wrk script: each thread stops after the number of responses given after "--".
function init(args)
  limit = tonumber(args[1])
  seen = 0
end
function response(status, headers, body)
  seen = seen + 1
  if seen >= limit then wrk.thread:stop() end
end
