local c
for i = 0, 2000000 - 1 do
    local b = tostring(i) .. " items"
    c = b
end
print(c)
