-- A map/filter/reduce pipeline with fresh closures each round.
local function map(t, f)
  local r = {}
  for i = 1, #t do r[i] = f(t[i]) end
  return r
end
local function filter(t, f)
  local r = {}
  for i = 1, #t do if f(t[i]) then r[#r + 1] = t[i] end end
  return r
end
local function reduce(t, f, acc)
  for i = 1, #t do acc = f(acc, t[i]) end
  return acc
end
local function run()
  local xs = {}
  for i = 0, 99 do xs[#xs + 1] = i end
  local total = 0
  for r = 0, 20000 - 1 do
    local k = r % 5 + 1
    total = total + reduce(filter(map(xs, function(x) return x * k end),
                                  function(x) return x % 2 == 0 end),
                           function(acc, x) return acc + x end, 0)
  end
  return total
end
print(run())
