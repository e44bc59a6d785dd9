-- A counting loop to 10^7 inside a function.
local function count()
  local total = 0
  local i = 0
  while i < 10000000 do
    total = total + i
    i = i + 1
  end
  return total
end
print(count())
