-- Closure calls.
local function make_adder(step)
  local total = 0
  return function() total = total + step; return total end
end
local function run()
  local add = make_adder(2)
  local last = 0
  for i = 1, 1000000 do last = add() end
  return last
end
print(run())
