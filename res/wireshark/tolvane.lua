-- Tolvane packages for Wireshark and tshark: a 24-byte little-endian header (type, a 16-byte
-- tag name, total packages, current package, data length) and then the data bytes.
-- Install: copy into the personal Lua plugins folder (tshark -G folders), or load it for one
-- run with tshark -X lua_script:tolvane.lua. Other ports: the preference, or Decode As.
-- What the server sends back is shown as responses.

local kHeaderSize = 24
local kTagSize = 16
local kMaxData = 1000

local proto = Proto("tolvane", "Tolvane package")

local fields = {
    type = ProtoField.uint16("tolvane.type", "Type", base.DEC),
    tag = ProtoField.string("tolvane.tag", "Tag name"),
    tag_bytes = ProtoField.bytes("tolvane.tag_bytes", "Tag name bytes", base.SPACE),
    total = ProtoField.uint16("tolvane.total", "Total packages", base.DEC),
    current = ProtoField.uint16("tolvane.current", "Current package", base.DEC),
    length = ProtoField.uint16("tolvane.length", "Length of data", base.DEC),
    data = ProtoField.bytes("tolvane.data", "Data", base.SPACE),
    response = ProtoField.bytes("tolvane.response", "Response", base.SPACE),
}
proto.fields = {fields.type, fields.tag, fields.tag_bytes, fields.total, fields.current,
                fields.length, fields.data, fields.response}

local expertLong = ProtoExpert.new("tolvane.length.long", "Length of data above 1000",
                                   expert.group.PROTOCOL, expert.severity.WARN)
proto.experts = {expertLong}

proto.prefs.port = Pref.uint("TCP port", 502, "The TCP port the server listens on")

-- The text runs to the first zero byte (a field without one is all 16 bytes); each byte is
-- the Latin-1 character of its value, given to Wireshark as UTF-8.
local function TagText(tvbTag)
    local chars = {}
    for i = 0, kTagSize - 1 do
        local b = tvbTag(i, 1):uint()
        if b == 0 then
            break
        elseif b < 0x80 then
            chars[#chars + 1] = string.char(b)
        else
            chars[#chars + 1] = string.char(0xC0 + math.floor(b / 64), 0x80 + b % 64)
        end
    end
    return table.concat(chars)
end

local function PackageLength(tvb, pinfo, offset)
    return kHeaderSize + tvb(offset + 22, 2):le_uint()
end

local function AddHeader(tree, tvb, tag)
    tree:add_le(fields.type, tvb(0, 2))
    tree:add(fields.tag, tvb(2, kTagSize), tag)
    tree:add(fields.tag_bytes, tvb(2, kTagSize))
    tree:add_le(fields.total, tvb(18, 2))
    tree:add_le(fields.current, tvb(20, 2))
    return tree:add_le(fields.length, tvb(22, 2))
end

-- Several packages can share a segment: the first sets the Info column, the others follow.
local function ShowInfo(pinfo, text)
    if tostring(pinfo.cols.protocol) ~= "Tolvane" then
        pinfo.cols.protocol = "Tolvane"
        pinfo.cols.info:clear()
        pinfo.cols.info:set(text)
    else
        pinfo.cols.info:append(", " .. text)
    end
end

local function DissectPackage(tvb, pinfo, root)
    local nLength = tvb(22, 2):le_uint()
    local tag = TagText(tvb(2, kTagSize))
    local tree = root:add(proto, tvb(0, kHeaderSize + nLength))
    local itemLength = AddHeader(tree, tvb, tag)
    if nLength > kMaxData then
        itemLength:add_proto_expert_info(expertLong,
            "Length of data " .. nLength .. " is above " .. kMaxData)
    end
    if nLength > 0 then
        tree:add(fields.data, tvb(kHeaderSize, nLength))
    end
    local text = string.format("%s %d/%d (%d bytes)", tag, tvb(20, 2):le_uint(),
                               tvb(18, 2):le_uint(), nLength)
    tree:append_text(": " .. text)
    ShowInfo(pinfo, text)
    return kHeaderSize + nLength
end

-- The server answers with short responses of its own shape, not with packages.
local function DissectResponse(tvb, pinfo, root)
    local text = string.format("response (%d bytes)", tvb:len())
    root:add(proto, tvb(), "Tolvane " .. text):add(fields.response, tvb())
    ShowInfo(pinfo, text)
    return tvb:len()
end

function proto.dissector(tvb, pinfo, root)
    -- The port through which this dissector was chosen is the server's.
    local nServerPort = pinfo.match_uint
    if nServerPort == 0 then
        nServerPort = proto.prefs.port
    end
    if pinfo.src_port == nServerPort and pinfo.dst_port ~= nServerPort then
        return DissectResponse(tvb, pinfo, root)
    end
    dissect_tcp_pdus(tvb, root, kHeaderSize, PackageLength, DissectPackage, true)
    return tvb:len()
end

local tcpPorts = DissectorTable.get("tcp.port")
local nPort = proto.prefs.port
tcpPorts:add(nPort, proto)

function proto.prefs_changed()
    if nPort ~= proto.prefs.port then
        if nPort ~= 0 then
            tcpPorts:remove(nPort, proto)
        end
        nPort = proto.prefs.port
        if nPort ~= 0 then
            tcpPorts:add(nPort, proto)
        end
    end
end
