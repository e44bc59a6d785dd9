-- Instance creation: a three-field class made a million times.
local Vec = {}
Vec.__index = Vec
function Vec.new() return setmetatable({x = 0, y = 0, z = 0}, Vec) end
function Vec:len2() return self.x * self.x + self.y * self.y + self.z * self.z end
local function run()
  local total = 0
  for i = 0, 999999 do
    local v = Vec.new()
    v.x = i
    total = total + v.x
  end
  return total
end
print(run())
