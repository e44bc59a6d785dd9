-- Counting words in a table: a read with a default, then an index write.
local function run()
  local words = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"}
  local counts = {}
  for i = 0, 1000000 - 1 do
    local w = words[i % 7 + 1]
    counts[w] = (counts[w] or 0) + 1
  end
  return counts["alpha"] + counts["eta"] * 10
end
print(run())
