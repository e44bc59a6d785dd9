-- Float arithmetic in a loop: a spring stepped in small time steps, and the
-- sum of the squares of its positions.
local function run(n)
  local x = 1.0
  local v = 0.0
  local dt = 0.001
  local sum = 0.0
  for i = 0, n - 1 do
    v = v - x * dt
    x = x + v * dt
    sum = sum + x * x / 2.0
  end
  return math.floor(sum * 1000.0)
end
print(run(3000000))
