-- Method calls with expression arguments on class instances.
local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({n = 0}, Counter) end
function Counter:add(k) self.n = self.n + k; return self.n end
local function run()
  local c = Counter.new()
  for i = 0, 1000000 - 1 do c:add(i % 3 + 1) end
  return c.n
end
print(run())
