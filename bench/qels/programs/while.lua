local s = 0
local i = 0
while i < 50000000 do
    s = s + i
    i = i + 1
end
print(s // 1000000)
