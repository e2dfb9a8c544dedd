-- POST /campaign/updatePreview for wrk: ten rows, one template with a rotation and a word.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local rows = {}
for i = 0, 9 do
  rows[#rows + 1] = string.format('"[\\"1201555%04d\\",\\"Name %d\\"]"', i, i)
end
wrk.body = '{"customer_id":1,"message_templates":[{"id":1,"text":"Hi [name], {A|B|C} {w8}",' ..
  '"enabled":true}],"rowset":[' .. table.concat(rows, ",") ..
  '],"mapping":{"phone_number":0,"name":1}}'
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format(
    "RESULT requests=%d rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f " ..
    "err_connect=%d err_read=%d err_write=%d err_timeout=%d non2xx=%d\n",
    summary.requests, summary.requests / secs, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, summary.errors.connect,
    summary.errors.read, summary.errors.write, summary.errors.timeout, summary.errors.status))
end
