-- Wireshark dissector of the hardware server's protocol: every message on TCP port 8877, and,
-- by its packet mark, on any other port.
--
--   tshark -X lua_script:hws.lua -r CAPTURE -Y hws -V
--   tshark -X lua_script:hws.lua -r CAPTURE -T fields -e hws.major -e hws.minor -e hws.rc
--   tshark -2 -X lua_script:hws.lua -r CAPTURE -Y hws.time -T fields -e hws.response_to -e hws.time
--
-- For good, put it (or a link to it) in Wireshark's personal Lua plugin folder, which
-- "tshark -G folders" names ("Personal Lua Plugins", ~/.local/lib/wireshark/plugins).
--
-- A message is a 30-byte little-endian header (mark AB AB AB AB, major, minor, payload length,
-- virtual port, cage, has_trailer, 16 correlator bytes) and its payload. A failure answer's
-- payload is a 4-byte little-endian return code. The newer pass-through form puts a 24-byte
-- big-endian inner header in front of the command and of its answer.

local hws = Proto("hws", "Hardware Server Protocol")

local HEADER_SIZE = 30
local MARK = 0xABABABAB
local INNER_HEADER_SIZE = 24
local INNER_EYECATCHER = 0xDECAFF00
local SERVER_PORT = 8877

local HS_QUERY = 0x10
local HS_FSP_MAJOR = 0x50
local HS_BPA_PASS_THROUGH = 0x80

local majors = {
    [0x10] = "HS_QUERY",
    [0x20] = "HS_REGISTER",
    [0x40] = "HS_CSP_PASS_THROUGH",
    [0x50] = "HS_FSP_MAJOR",
    [0x60] = "HS_IB_MAJOR",
    [0x80] = "HS_BPA_PASS_THROUGH",
    [0x90] = "HS_VSERIAL",
    [0xA0] = "HS_ASYNC",
    [0xB0] = "HS_ERROR",
}

-- The query triples by their request minor: the response is the request + 1, the failure
-- answer the request + 2. 47 to 49 (the host's machine type and serial number) have no name.
local query_triples = {
    [17] = "BPAS",
    [20] = "CSPS",
    [23] = "GLOBAL_CSPS",
    [26] = "GLOBAL_BPAS",
    [29] = "VERSION",
    [32] = "FSPS",
    [35] = "FSP_DATA",
    [38] = "GLOBAL_IPS",
    [41] = "REMOTE_CSPS",
    [44] = "REMOTE_BPAS",
    [50] = "VSLIPD",
    [53] = "VK_BPAS",
    [56] = "VK_BPA_DATA",
    [59] = "IB_SWITCHES",
}

-- A minor code means something only together with its major.
local minors = {
    [HS_QUERY] = {},
    [HS_BPA_PASS_THROUGH] = {
        [81] = "BPA_NO_DATA_REQUEST",
        [82] = "BPA_NO_DATA_RESPONSE",
        [83] = "BPA_NO_DATA_FAILURE",
        [84] = "BPA_DATA_REQUEST",
        [85] = "BPA_DATA_RESPONSE",
        [86] = "BPA_DATA_FAILURE",
    },
    [HS_FSP_MAJOR] = {
        [97] = "FSP_PASSTHROUGH_RESPONSE",
        [98] = "FSP_PASSTHROUGH_FAILURE",
        [115] = "VK_BPA_PASSTHROUGH_REQUEST",
        [116] = "VK_BPA_PASSTHROUGH_RESPONSE",
        [117] = "VK_BPA_PASSTHROUGH_FAILURE",
    },
}
for request, part in pairs(query_triples) do
    minors[HS_QUERY][request] = "QUERY_" .. part .. "_REQUEST"
    minors[HS_QUERY][request + 1] = "QUERY_" .. part .. "_RESPONSE"
    minors[HS_QUERY][request + 2] = "QUERY_" .. part .. "_FAILURE"
end

local return_codes = {
    [1000] = "HS_INVALID_PACKET",
    [1001] = "HS_INVALID_MAJOR_OPCODE",
    [1002] = "HS_INVALID_MINOR_OPCODE",
    [1003] = "HS_BAD_VPORT",
    [1004] = "HS_MSG_TIME_OUT",
    [1005] = "HS_BPA_REJECTED_PACKET",
    [1006] = "HS_BPA_REJECTED_BUSY",
    [1007] = "HS_FULL_REG_LIST",
    [1008] = "HS_DUPLICATE_REG",
    [1009] = "HS_GLOBAL_CONFIG_ERROR",
    [1010] = "HS_INVALID_PAYLOAD",
    [1011] = "HS_GLOBAL_COMM_ERROR",
    [1012] = "HS_INVALID_SESSION_STATE",
    [1013] = "HS_INVALID_CONNECTION_STATE",
    [1014] = "HS_NO_VSLIP_ADDRESSES_AVAIL",
    [1015] = "HS_MESSAGE_QUEUE_FLUSHED",
    [1016] = "HS_REG_INVALID_IP",
    [1017] = "IB_SWITCH_ADD_DUPLICATE_IP",
    [1018] = "IB_SWITCH_REMOVE_INVALID_IP",
    [0xF0000001] = "HS_TOO_FEW_PARMS",
    [0xF0000002] = "HS_FSP_ALREADY_CONNECTED",
    [0xFFFF0000] = "HS_BAD_INPUT_PARM",
}

local f = {
    mark = ProtoField.uint32("hws.mark", "Mark", base.HEX),
    major = ProtoField.uint8("hws.major", "Major", base.HEX, majors),
    minor = ProtoField.uint8("hws.minor", "Minor", base.DEC),
    length = ProtoField.uint16("hws.length", "Payload length", base.DEC),
    vport = ProtoField.uint32("hws.vport", "Virtual port", base.HEX),
    cage = ProtoField.uint8("hws.cage", "Cage", base.DEC),
    has_trailer = ProtoField.uint8("hws.has_trailer", "Has trailer", base.DEC),
    correlator = ProtoField.string("hws.correlator", "Correlator"),
    rc = ProtoField.uint32("hws.rc", "Return code", base.DEC, return_codes),
    command = ProtoField.bytes("hws.command", "Command"),
    status = ProtoField.uint8("hws.status", "Status byte", base.DEC),
    data = ProtoField.bytes("hws.data", "Answer data"),
    payload = ProtoField.bytes("hws.payload", "Payload"),
    fsp_eyecatcher = ProtoField.uint32("hws.fsp.eyecatcher", "Eyecatcher", base.HEX),
    fsp_total_length = ProtoField.uint32("hws.fsp.total_length", "Total length", base.DEC),
    fsp_correlation_token = ProtoField.uint32("hws.fsp.correlation_token", "Correlation token",
                                              base.HEX),
    fsp_target = ProtoField.uint16("hws.fsp.target", "Target", base.HEX),
    fsp_flags = ProtoField.uint8("hws.fsp.flags", "Flags", base.HEX),
    fsp_pad_length = ProtoField.uint8("hws.fsp.pad_length", "Pad length", base.DEC),
    fsp_reserved = ProtoField.uint32("hws.fsp.reserved", "Reserved", base.HEX),
    fsp_opcode = ProtoField.uint16("hws.fsp.opcode", "Opcode", base.HEX),
    fsp_status = ProtoField.uint16("hws.fsp.status", "Status", base.HEX),
    response_in = ProtoField.framenum("hws.response_in", "Response in", base.NONE,
                                      frametype.RESPONSE),
    response_to = ProtoField.framenum("hws.response_to", "Request in", base.NONE,
                                      frametype.REQUEST),
    time = ProtoField.relative_time("hws.time", "Time since request"),
}
hws.fields = f

local bad_mark = ProtoExpert.new("hws.bad_mark", "Not the packet mark AB AB AB AB",
                                 expert.group.MALFORMED, expert.severity.ERROR)
local truncated = ProtoExpert.new("hws.truncated", "Message cut short", expert.group.MALFORMED,
                                  expert.severity.ERROR)
hws.experts = {bad_mark, truncated}

local function is_failure(major, minor)
    if major == HS_QUERY then
        return minor >= 17 and minor <= 61 and (minor - 17) % 3 == 2
    end
    local name = minors[major] and minors[major][minor]
    return name ~= nil and name:sub(-8) == "_FAILURE"
end

-- The pass-through messages: which carry a command, and which an answer (status byte, a
-- skipped byte, then the data).
local commands = {[81] = true, [84] = true, [115] = true}
local answers = {[82] = true, [85] = true, [97] = true, [116] = true}

local function add_inner_header(tree, tvb)
    local t = tree:add(hws, tvb(0, INNER_HEADER_SIZE), "Pass-through inner header")
    t:add(f.fsp_eyecatcher, tvb(0, 4))
    t:add(f.fsp_total_length, tvb(4, 4))
    t:add(f.fsp_correlation_token, tvb(8, 4))
    t:add(f.fsp_target, tvb(12, 2))
    t:add(f.fsp_flags, tvb(14, 1))
    t:add(f.fsp_pad_length, tvb(15, 1))
    t:add(f.fsp_reserved, tvb(16, 4))
    t:add(f.fsp_opcode, tvb(20, 2))
    t:add(f.fsp_status, tvb(22, 2))
end

-- The payload of a message; returns what the Info column adds for it.
local function add_payload(tree, payload, major, minor)
    local size = payload:len()
    if is_failure(major, minor) and size >= 4 then
        local rc = payload(0, 4):le_uint()
        tree:add_le(f.rc, payload(0, 4))
        if size > 4 then tree:add(f.payload, payload()) end
        return " rc=" .. (return_codes[rc] or tostring(rc))
    end
    local pass_through = major == HS_BPA_PASS_THROUGH or major == HS_FSP_MAJOR
    local body = payload
    if major == HS_FSP_MAJOR and size >= INNER_HEADER_SIZE and
        payload(0, 4):uint() == INNER_EYECATCHER then
        add_inner_header(tree, payload)
        if size == INNER_HEADER_SIZE then return "" end
        body = payload(INNER_HEADER_SIZE):tvb()
    end
    if pass_through and commands[minor] then
        tree:add(f.command, body())
    elseif pass_through and answers[minor] and body:len() >= 2 then
        tree:add(f.status, body(0, 1))
        if body:len() > 2 then tree:add(f.data, body(2)) end
        return " status=" .. body(0, 1):uint()
    else
        tree:add(f.payload, body())
    end
    return ""
end

-- Answers linked to their requests, as the client links them: by the correlator, within one
-- TCP stream, the earliest request without an answer first. The first pass over a capture
-- links them; every pass shows the links (tshark -2 shows a request's link to its answer,
-- which a single pass has not seen yet). A message is known by its frame and its place among
-- the frame's messages.
local tcp_stream = Field.new("tcp.stream")
local waiting = {}  -- [stream][correlator]: the requests without an answer, oldest first
local links = {}    -- [frame .. "." .. place]: {request = frame, answer = frame, delay = s}
local servers = {}  -- [stream]: the server's port
local place = 0     -- of the message being dissected, in its frame

function hws.init()
    waiting, links, servers = {}, {}, {}
end

-- The server is on port 8877, or, in a stream that the heuristic found, where the first
-- message went.
local function is_request(pinfo, stream)
    if pinfo.dst_port == SERVER_PORT or pinfo.src_port == SERVER_PORT then
        return pinfo.dst_port == SERVER_PORT
    end
    servers[stream] = servers[stream] or pinfo.dst_port
    return pinfo.dst_port == servers[stream]
end

local function link_message(pinfo, tree, correlator)
    place = place + 1
    local key = pinfo.number .. "." .. place
    if not pinfo.visited then
        local stream = tostring(tcp_stream())
        waiting[stream] = waiting[stream] or {}
        local queue = waiting[stream][correlator] or {}
        waiting[stream][correlator] = queue
        if is_request(pinfo, stream) then
            local entry = {request = pinfo.number, time = pinfo.abs_ts}
            queue[#queue + 1] = entry
            links[key] = entry
        elseif #queue > 0 then
            local entry = table.remove(queue, 1)
            entry.answer = pinfo.number
            entry.delay = pinfo.abs_ts - entry.time
            links[key] = entry
        end
    end
    local entry = links[key]
    if entry == nil then return end
    if entry.request == pinfo.number then
        if entry.answer then tree:add(f.response_in, entry.answer):set_generated() end
    else
        tree:add(f.response_to, entry.request):set_generated()
        local seconds = math.floor(entry.delay)
        tree:add(f.time, NSTime.new(seconds, math.floor((entry.delay - seconds) * 1e9 + 0.5)))
            :set_generated()
    end
end

local function dissect_message(tvb, pinfo, tree)
    if tvb:len() < HEADER_SIZE then
        tree:add(hws, tvb()):add_proto_expert_info(truncated)
        return tvb:len()
    end
    local major = tvb(4, 1):uint()
    local minor = tvb(5, 1):uint()
    local length = tvb(6, 2):le_uint()
    local minor_name = minors[major] and minors[major][minor]
    local t = tree:add(hws, tvb())
    local available = tvb:len() - HEADER_SIZE
    if available < length then
        t:add_proto_expert_info(truncated)
        length = available
    end
    local mark = t:add(f.mark, tvb(0, 4))
    if tvb(0, 4):uint() ~= MARK then mark:add_proto_expert_info(bad_mark) end
    t:add(f.major, tvb(4, 1))
    t:add(f.minor, tvb(5, 1)):set_text(string.format("Minor: %s (%d)", minor_name or "unnamed",
                                                     minor))
    t:add_le(f.length, tvb(6, 2))
    t:add_le(f.vport, tvb(8, 4))
    t:add(f.cage, tvb(12, 1))
    t:add(f.has_trailer, tvb(13, 1))
    local correlator = tvb(14, 16)
    t:add(f.correlator, correlator, correlator:stringz())

    local info = (minor_name or string.format("%s minor=%d", majors[major] or
                                              string.format("major=0x%02x", major), minor))
    if length > 0 then info = info .. add_payload(t, tvb(HEADER_SIZE, length):tvb(), major, minor) end
    info = info .. " corr=" .. correlator:stringz()
    t:append_text(", " .. info)
    link_message(pinfo, t, correlator:stringz())

    -- Several messages in one segment share the Info column.
    if tostring(pinfo.cols.protocol) == "HWS" then
        pinfo.cols.info:append(" | " .. info)
    else
        pinfo.cols.protocol = "HWS"
        pinfo.cols.info = info
    end
    return HEADER_SIZE + length
end

local function message_length(tvb, pinfo, offset)
    return HEADER_SIZE + tvb(offset + 6, 2):le_uint()
end

-- Called directly by the heuristic too: a call through hws.dissector would be one dissector
-- further from TCP, which then no longer reassembles for it.
local function dissect(tvb, pinfo, tree)
    place = 0
    dissect_tcp_pdus(tvb, tree, HEADER_SIZE, message_length, dissect_message)
end
hws.dissector = dissect

DissectorTable.get("tcp.port"):add(SERVER_PORT, hws)

-- Any other port: a stream whose segment starts with the mark and a known major is taken,
-- the rest of its conversation with it.
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < 5 or tvb(0, 4):uint() ~= MARK or majors[tvb(4, 1):uint()] == nil then
        return false
    end
    pinfo.conversation = hws
    dissect(tvb, pinfo, tree)
    return true
end
hws:register_heuristic("tcp", heuristic)
