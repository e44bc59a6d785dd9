-- Array push, index and sum.
local function run()
  local a = {}
  for i = 0, 999999 do a[#a + 1] = i end
  local sum = 0
  for i = 1, 1000000 do sum = sum + a[i] end
  return sum
end
print(run())
