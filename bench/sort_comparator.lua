-- Sorting with a script comparator: 20 rounds over 5,000 numbers.
local function run()
  local total = 0
  local seed = 7
  for round = 1, 20 do
    local xs = {}
    for i = 1, 5000 do
      seed = (seed * 1103515245 + 12345) % 2147483648
      xs[#xs + 1] = seed % 100000
    end
    table.sort(xs, function(a, b) return a < b end)
    total = total + xs[1] + xs[2501] + xs[5000]
  end
  return total
end
print(run())
