/*
 * Turns relay messages into bytes and back: a kind byte, then that kind's fields, with integers
 * little-endian and texts behind a two-byte length. EncodeMessage lets the variant's type pick an
 * EncodeInto overload, while DecodeMessage switches on the kind byte and pulls the fields through
 * a Reader. Both directions apply the same limits, so a change to one side's layout or checks has
 * to be made on the other too. An encoder may stop halfway through; EncodeMessage then empties the
 * buffer.
 */
#include "qv/protocol/relay_codec.h"

#include "qv/protocol/text_units.h"

#include <algorithm>
#include <cstring>

namespace qv::proto {
namespace {

// Little-endian writer into a caller-owned buffer; the caller checks the
// final size against kMaxMessageBytes.
class Writer {
 public:
  // Clearing lets a caller reuse one buffer for many messages without old bytes standing before
  // the new ones.
  explicit Writer(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    // Low byte first: 0x1234 goes out as 34 12.
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
      out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i)
      out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  std::vector<uint8_t>& out_;
};

// Bounds-checked reader: every read reports whether the bytes were there, so
// a truncated message can never make us look past its end.
class Reader {
 public:
  // Only a view of the caller's bytes is kept, so they must outlive the reader. A read that fails
  // leaves pos_ where it was.
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool U8(uint8_t& v) {
    if (Left() < 1)
      return false;
    v = in_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    if (Left() < 2)
      return false;
    // Both bytes become int before the shift, so the high one is not lost: 34 12 gives 0x1234.
    v = static_cast<uint16_t>(in_[pos_] | (in_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4)
      return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    if (Left() < 8)
      return false;
    v = 0;
    // Each byte is widened to 64 bits first, since the shift reaches 56 places, more than an int
    // has.
    for (int i = 0; i < 8; ++i)
      v |= static_cast<uint64_t>(in_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Bytes(size_t n, std::string& s) {
    // Comparing n with what is left, instead of adding it to pos_, cannot wrap around however
    // large n is; pos_ never passes the size, so Left() cannot wrap either.
    if (Left() < n)
      return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  size_t Left() const { return in_.size() - pos_; }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

bool ValidPeer(int id) {
  return id >= 1 && id <= kMaxPeerId;
}

// Ids travel in ascending order with no repeats, so every set of ids has
// exactly one encoding and a repeated target cannot deliver a packet twice.
bool StrictlyAscending(const std::vector<int>& ids) {
  // Looks for a neighbouring pair that fails to rise: 1, 3, 3 is refused at the second 3. An empty
  // list and a single id pass.
  return std::adjacent_find(ids.begin(), ids.end(), [](int a, int b) { return a >= b; }) ==
         ids.end();
}

bool EncodeFields(Writer& w, const PacketData& data) {
  const auto& fields = data.Fields();
  if (fields.size() > kMaxFields)
    return false;
  // The count goes out before the fields are checked, so a refusal further down leaves a partial
  // message for EncodeMessage to discard.
  w.U8(static_cast<uint8_t>(fields.size()));
  for (const auto& [index, value] : fields) {  // std::map: ascending indexes
    if (index < kMinFieldIndex || index > kMaxFieldIndex)
      return false;
    w.U8(static_cast<uint8_t>(index));
    if (auto* i = std::get_if<int32_t>(&value)) {
      w.U8(static_cast<uint8_t>(FieldType::kInt));
      // The cast keeps the bit pattern: -1 travels as FF FF FF FF, and DecodeFields casts it back
      // to -1.
      w.U32(static_cast<uint32_t>(*i));
    } else if (auto* l = std::get_if<int64_t>(&value)) {
      w.U8(static_cast<uint8_t>(FieldType::kLong));
      w.U64(static_cast<uint64_t>(*l));
    } else {
      const auto& s = std::get<std::string>(value);
      // The size counts bytes, not characters, and is checked before the cast to 16 bits below,
      // which would silently shorten a larger number.
      if (s.size() > kMaxTextBytes || !IsValidUtf8(s))
        return false;
      w.U8(static_cast<uint8_t>(FieldType::kText));
      w.U16(static_cast<uint16_t>(s.size()));
      w.Bytes(s);
    }
  }
  return true;
}

bool DecodeFields(Reader& r, PacketData& data) {
  uint8_t count = 0;
  if (!r.U8(count) || count > kMaxFields)
    return false;
  int last = 0;
  for (uint8_t n = 0; n < count; ++n) {
    uint8_t index = 0, type = 0;
    if (!r.U8(index) || !r.U8(type))
      return false;
    // last holds the previous index, so 3 followed by 3 or by 2 is refused. This matches the
    // ascending order in which EncodeFields walks its map and gives each set of fields a single
    // encoding.
    if (index < kMinFieldIndex || index > kMaxFieldIndex || index <= last)
      return false;
    last = index;
    switch (static_cast<FieldType>(type)) {
      case FieldType::kInt: {
        uint32_t v = 0;
        if (!r.U32(v))
          return false;
        data.SetInt(index, static_cast<int32_t>(v));
        break;
      }
      case FieldType::kLong: {
        uint64_t v = 0;
        if (!r.U64(v))
          return false;
        data.SetLong(index, static_cast<int64_t>(v));
        break;
      }
      case FieldType::kText: {
        uint16_t len = 0;
        std::string s;
        // The order of these tests matters: U16 fills len, the limit is applied before that many
        // bytes are copied, and the UTF-8 check needs the text that Bytes has read.
        if (!r.U16(len) || len > kMaxTextBytes || !r.Bytes(len, s) || !IsValidUtf8(s)) {
          return false;
        }
        data.SetString(index, std::move(s));
        break;
      }
      // The size of an unknown type's value cannot be told, so the fields after it could not be
      // found; the whole message is refused.
      default:
        return false;
    }
  }
  return true;
}

bool EncodeInto(Writer& w, const JoinRequest& m) {
  if (m.token.size() > kMaxTokenBytes)
    return false;
  w.U8(static_cast<uint8_t>(MessageKind::kJoin));
  w.U8(m.version);
  w.U16(static_cast<uint16_t>(m.token.size()));
  w.Bytes(m.token);
  return true;
}

bool EncodeInto(Writer& w, const Joined& m) {
  if (!ValidPeer(m.peerId) || m.present.size() > static_cast<size_t>(kMaxPeerId))
    return false;
  if (!StrictlyAscending(m.present))
    return false;
  for (int id : m.present) {
    // A peer is not listed as present in its own Joined message; DecodeMessage refuses such a list
    // as well.
    if (!ValidPeer(id) || id == m.peerId)
      return false;
  }
  w.U8(static_cast<uint8_t>(MessageKind::kJoined));
  w.U8(static_cast<uint8_t>(m.peerId));
  w.U8(static_cast<uint8_t>(m.present.size()));
  for (int id : m.present)
    w.U8(static_cast<uint8_t>(id));
  return true;
}

bool EncodeInto(Writer& w, const PeerConnected& m) {
  if (!ValidPeer(m.peerId))
    return false;
  w.U8(static_cast<uint8_t>(MessageKind::kPeerConnected));
  w.U8(static_cast<uint8_t>(m.peerId));
  return true;
}

bool EncodeInto(Writer& w, const PeerDisconnected& m) {
  if (!ValidPeer(m.peerId))
    return false;
  w.U8(static_cast<uint8_t>(MessageKind::kPeerDisconnected));
  w.U8(static_cast<uint8_t>(m.peerId));
  return true;
}

bool ValidReason(uint8_t r) {
  // A plain range check: a reason numbered above kTooFarBehind is refused in both directions until
  // this bound is moved.
  return r >= static_cast<uint8_t>(RefuseReason::kBadToken) &&
         r <= static_cast<uint8_t>(RefuseReason::kTooFarBehind);
}

bool EncodeInto(Writer& w, const Refused& m) {
  if (!ValidReason(static_cast<uint8_t>(m.reason)))
    return false;
  w.U8(static_cast<uint8_t>(MessageKind::kRefused));
  w.U8(static_cast<uint8_t>(m.reason));
  return true;
}

bool EncodeInto(Writer& w, const SlowDown& m) {
  w.U8(static_cast<uint8_t>(MessageKind::kSlowDown));
  w.U16(m.packetsPerSecond);
  return true;
}

bool EncodeInto(Writer& w, const Pace& m) {
  w.U8(static_cast<uint8_t>(MessageKind::kPace));
  w.U16(m.packetsPerSecond);
  return true;
}

bool EncodeInto(Writer& w, const RelayPacket& m) {
  // Zero passes here and for the targets below, unlike in ValidPeer, which starts at 1.
  if (m.sender < 0 || m.sender > kMaxPeerId)
    return false;
  if (m.targets.size() > kMaxTargets || !StrictlyAscending(m.targets))
    return false;
  for (int t : m.targets) {
    if (t < 0 || t > kMaxPeerId)
      return false;
  }
  w.U8(static_cast<uint8_t>(MessageKind::kPacket));
  w.U32(static_cast<uint32_t>(m.opCode));
  w.U8(static_cast<uint8_t>(m.sender));
  // The intent travels as 0 for reliable and 1 otherwise; DecodePacket refuses a larger number.
  w.U8(m.intent == DeliveryIntent::RELIABLE ? 0 : 1);
  w.U8(static_cast<uint8_t>(m.targets.size()));
  for (int t : m.targets)
    w.U8(static_cast<uint8_t>(t));
  return EncodeFields(w, m.data);
}

bool DecodePacket(Reader& r, RelayPacket& p) {
  uint32_t op = 0;
  uint8_t sender = 0, intent = 0, count = 0;
  if (!r.U32(op) || !r.U8(sender) || !r.U8(intent) || !r.U8(count))
    return false;
  if (sender > kMaxPeerId || intent > 1 || count > kMaxTargets)
    return false;
  p.opCode = static_cast<int32_t>(op);
  p.sender = sender;
  p.intent = intent == 0 ? DeliveryIntent::RELIABLE : DeliveryIntent::UNRELIABLE;
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t t = 0;
    if (!r.U8(t) || t > kMaxPeerId)
      return false;
    p.targets.push_back(t);
  }
  // Checked once all targets are read; a packet with no targets passes.
  if (!StrictlyAscending(p.targets))
    return false;
  return DecodeFields(r, p.data);
}

}  // namespace

bool EncodeMessage(const RelayMessage& msg, std::vector<uint8_t>& out) {
  Writer w(out);
  bool ok = std::visit([&](const auto& m) { return EncodeInto(w, m); }, msg);
  // The size is known only after everything is written, so the limit is tested here, and on either
  // failure the caller gets an empty buffer, not half a message.
  if (!ok || out.size() > kMaxMessageBytes) {
    out.clear();
    return false;
  }
  return true;
}

// An empty vector means failure, since an encoded message holds at least its kind byte.
std::vector<uint8_t> EncodeMessage(const RelayMessage& msg) {
  std::vector<uint8_t> out;
  EncodeMessage(msg, out);
  return out;
}

// Each kind is read into a local message, which moves into out only when its own fields have
// passed. The test for trailing bytes comes after that, so out may be used only when the result is
// true.
bool DecodeMessage(std::span<const uint8_t> bytes, RelayMessage& out) {
  if (bytes.empty() || bytes.size() > kMaxMessageBytes)
    return false;
  Reader r(bytes);
  uint8_t kind = 0;
  // This read cannot fail, because empty input was turned away above.
  r.U8(kind);
  bool ok = false;
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::kJoin: {
      JoinRequest m;
      uint16_t len = 0;
      ok = r.U8(m.version) && r.U16(len) && len <= kMaxTokenBytes && r.Bytes(len, m.token);
      if (ok)
        out = std::move(m);
      break;
    }
    case MessageKind::kJoined: {
      Joined m;
      uint8_t id = 0, count = 0;
      ok = r.U8(id) && ValidPeer(id) && r.U8(count) && count <= kMaxPeerId;
      m.peerId = id;
      // Testing ok in the condition stops the loop at the first bad id; that id may already be in
      // m.present, but m is then dropped.
      for (uint8_t i = 0; ok && i < count; ++i) {
        uint8_t p = 0;
        ok = r.U8(p) && ValidPeer(p) && p != id;
        m.present.push_back(p);
      }
      ok = ok && StrictlyAscending(m.present);
      if (ok)
        out = std::move(m);
      break;
    }
    case MessageKind::kPeerConnected:
    // Both kinds carry a single peer id, so they share the reading and part only when the result
    // is built.
    case MessageKind::kPeerDisconnected: {
      uint8_t id = 0;
      ok = r.U8(id) && ValidPeer(id);
      if (ok && static_cast<MessageKind>(kind) == MessageKind::kPeerConnected) {
        out = PeerConnected{id};
      } else if (ok) {
        out = PeerDisconnected{id};
      }
      break;
    }
    case MessageKind::kRefused: {
      uint8_t reason = 0;
      ok = r.U8(reason) && ValidReason(reason);
      if (ok)
        out = Refused{static_cast<RefuseReason>(reason)};
      break;
    }
    case MessageKind::kSlowDown: {
      SlowDown m;
      ok = r.U16(m.packetsPerSecond);
      if (ok)
        out = m;
      break;
    }
    case MessageKind::kPace: {
      Pace m;
      ok = r.U16(m.packetsPerSecond);
      if (ok)
        out = m;
      break;
    }
    case MessageKind::kPacket: {
      RelayPacket p;
      ok = DecodePacket(r, p);
      if (ok)
        out = std::move(p);
      break;
    }
    default:
      return false;
  }
  // Trailing bytes mean the sender and we disagree on the layout: reject.
  return ok && r.Left() == 0;
}

}  // namespace qv::proto
