-- The wrk script of every benchmark run. `-- DEPTH` sends DEPTH requests in each write
-- (pipelining); done() prints the run's figures as one line for bench/run.py to read, exact
-- counts rather than wrk's rounded text.

function init(args)
  local depth = tonumber(args[1]) or 1
  if depth > 1 then
    local batch = string.rep(wrk.format(), depth)
    -- Defining request() makes wrk call into Lua per batch, so only the pipelined case does;
    -- wrk counts the requests in the batch and waits for that many responses before the next.
    request = function() return batch end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH-RESULT duration_us=%d requests=%d bytes=%d connect=%d read=%d write=%d status=%d " ..
    "timeout=%d p50_us=%d p99_us=%d max_us=%d\n",
    summary.duration, summary.requests, summary.bytes, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(99), latency.max))
end
