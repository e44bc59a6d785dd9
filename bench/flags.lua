-- A flag-array sieve over ranged loops.
local function run()
  local n = 2000000
  local flags = {}
  for i = 0, n do flags[i + 1] = true end
  local count = 0
  for i = 2, n do
    if flags[i + 1] then
      count = count + 1
      for j = i * i, n, i do flags[j + 1] = false end
    end
  end
  return count
end
print(run())
