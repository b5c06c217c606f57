-- wrk: each request asks for the next path of a list (one path a line, the file named as the
-- script's argument), each thread starting at its own place, so that every path is asked for.
local paths = {}
local next_index = 1
local threads = 0

function setup(thread)
    threads = threads + 1
    thread:set("slot", threads)
end

function init(args)
    for line in io.lines(args[1]) do
        paths[#paths + 1] = line
    end
    next_index = ((slot or 1) - 1) * 7919 % #paths + 1
end

function request()
    local path = paths[next_index]
    next_index = next_index % #paths + 1
    return wrk.format("GET", path)
end
