local flags = {}
for i = 0, 8192 - 1 do flags[i] = 0 end
local count = 0
for r = 0, 1000 - 1 do
    for i = 2, 8192 - 1 do
        flags[i] = 1
    end
    count = 0
    for i = 2, 8192 - 1 do
        if flags[i] == 1 then
            count = count + 1
            local j = i * i
            while j < 8192 do
                flags[j] = 0
                j = j + i
            end
        end
    end
end
print(count)
