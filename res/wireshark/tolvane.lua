-- SPDX-License-Identifier: GPL-3.0-or-later
-- Tolvane packages for Wireshark and tshark: a 24-byte little-endian header (type, a 16-byte
-- tag name, total packages, current package, data length) and then the data bytes.
-- Install: copy into the personal Lua plugins folder (tshark -G folders), or load it for one
-- run with tshark -X lua_script:tolvane.lua. Other ports: the preference, or Decode As.
-- What the server sends back is shown as responses, a protocol of their own
-- (tolvane.response), so that a filter on tolvane finds packages only.

local kHeaderSize = 24
local kTagSize = 16
local kMaxData = 1000

local proto = Proto("tolvane", "Tolvane package")
local protoResponse = Proto("tolvane.response", "Tolvane response")

local fields = {
    type = ProtoField.uint16("tolvane.type", "Type", base.DEC),
    tag = ProtoField.string("tolvane.tag", "Tag name"),
    tag_bytes = ProtoField.bytes("tolvane.tag_bytes", "Tag name bytes", base.SPACE),
    total = ProtoField.uint16("tolvane.total", "Total packages", base.DEC),
    current = ProtoField.uint16("tolvane.current", "Current package", base.DEC),
    length = ProtoField.uint16("tolvane.length", "Length of data", base.DEC),
    data = ProtoField.bytes("tolvane.data", "Data", base.SPACE),
    -- the bytes of a package whose header is not all there
    partial = ProtoField.bytes("tolvane.partial", "Start of a package", base.SPACE),
}
proto.fields = {fields.type, fields.tag, fields.tag_bytes, fields.total, fields.current,
                fields.length, fields.data, fields.partial}

local responseFields = {
    bytes = ProtoField.bytes("tolvane.response.bytes", "Response", base.SPACE),
    length = ProtoField.uint16("tolvane.response.length", "Response length", base.DEC),
}
protoResponse.fields = {responseFields.bytes, responseFields.length}

local expertLong = ProtoExpert.new("tolvane.length.long", "Length of data above 1000",
                                   expert.group.PROTOCOL, expert.severity.WARN)
-- With TCP reassembly off (or a segment missing), a package can run past its segment.
local expertCut = ProtoExpert.new("tolvane.cut_short", "Package cut short",
                                  expert.group.MALFORMED, expert.severity.WARN)
proto.experts = {expertLong, expertCut}

proto.prefs.port = Pref.uint("TCP port", 502, "The TCP port the server listens on")

-- The text runs to the first zero byte (a field without one is all its bytes); each byte is
-- the Latin-1 character of its value, given to Wireshark as UTF-8. With `bOneLine` (for the
-- Info column and the tree's summary, which are one line each) control characters, C1 ones
-- included, are written as escapes.
local kEscapes = {[0x09] = "\\t", [0x0A] = "\\n", [0x0D] = "\\r"}
local function TagText(tvbTag, bOneLine)
    local chars = {}
    for i = 0, tvbTag:len() - 1 do
        local b = tvbTag(i, 1):uint()
        if b == 0 then
            break
        elseif bOneLine and (b < 0x20 or (b >= 0x7F and b < 0xA0)) then
            chars[#chars + 1] = kEscapes[b] or string.format("\\x%02x", b)
        elseif b < 0x80 then
            chars[#chars + 1] = string.char(b)
        else
            chars[#chars + 1] = string.char(0xC0 + math.floor(b / 64), 0x80 + b % 64)
        end
    end
    return table.concat(chars)
end

-- A header that the segment does not hold whole is taken for a package of its size, so that
-- what is there is shown (cut short) instead of being asked for again.
local function PackageLength(tvb, pinfo, offset)
    if tvb:len() - offset < kHeaderSize then
        return kHeaderSize
    end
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

-- Only the bytes the segment holds are shown; a package that runs past them gets a note.
local function DissectCutHeader(tvb, pinfo, root)
    local nHave = tvb:len()
    local tree = root:add(proto, tvb())
    tree:add(fields.partial, tvb())
    tree:add_proto_expert_info(expertCut, string.format(
        "Package cut short: %d of its %d header bytes in this segment", nHave, kHeaderSize))
    local text = string.format("package cut short (%d bytes)", nHave)
    tree:append_text(": " .. text)
    ShowInfo(pinfo, text)
    return kHeaderSize
end

-- The values of the data bytes by a layouts file: tolvane --layouts FILE --write-dissector
-- OUT.lua writes this file with them in place of this function.
local function AddValues(tree, tvb, pinfo, nData)
end

local function DissectPackage(tvb, pinfo, root)
    if tvb:len() < kHeaderSize then
        return DissectCutHeader(tvb, pinfo, root)
    end
    local nLength = tvb(22, 2):le_uint()
    local nData = math.min(nLength, tvb:len() - kHeaderSize)
    local tag = TagText(tvb(2, kTagSize))
    local tree = root:add(proto, tvb(0, kHeaderSize + nData))
    local itemLength = AddHeader(tree, tvb, tag)
    if nLength > kMaxData then
        itemLength:add_proto_expert_info(expertLong,
            "Length of data " .. nLength .. " is above " .. kMaxData)
    end
    if nData > 0 then
        tree:add(fields.data, tvb(kHeaderSize, nData))
    end
    AddValues(tree, tvb, pinfo, math.min(nData, kMaxData))
    local text = string.format("%s %d/%d (%d bytes)", TagText(tvb(2, kTagSize), true),
                               tvb(20, 2):le_uint(),
                               tvb(18, 2):le_uint(), nLength)
    if nData < nLength then
        tree:add_proto_expert_info(expertCut, string.format(
            "Package cut short: %d of its %d data bytes in this segment", nData, nLength))
        text = text .. " [cut short]"
    end
    tree:append_text(": " .. text)
    ShowInfo(pinfo, text)
    return kHeaderSize + nLength
end

-- The server answers with short responses of its own shape, not with packages.
local function DissectResponse(tvb, pinfo, root)
    local text = string.format("response (%d bytes)", tvb:len())
    local tree = root:add(protoResponse, tvb(), "Tolvane " .. text)
    tree:add(responseFields.bytes, tvb())
    tree:add(responseFields.length, tvb:len()):set_generated()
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
