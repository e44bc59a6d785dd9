-- String building by concatenation.
local function build()
  local s = ""
  for i = 0, 39999 do
    s = s .. "x"
  end
  return s
end
print(#build())
