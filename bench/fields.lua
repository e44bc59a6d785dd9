-- Object field get and set.
local function run()
  local o = {x = 0, y = 1}
  for i = 1, 1000000 do
    o.x = o.x + o.y
  end
  return o.x
end
print(run())
