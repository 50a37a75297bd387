// crypto_test.cc: the device handshake against our responder, the payload
// JSON, the replay window and sealing/opening of protected packets, including
// several threads sealing and opening at once.
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::core {
namespace {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Key TestKey(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

Key Public(const Key& privateKey) { return Key{crypto::X25519Base(privateKey.bytes)}; }

// A device and a server key pair, as a device link would carry them.
struct Peers {
  Key devicePrivate = TestKey(1);
  Key serverPrivate = TestKey(100);
  Key serverPublic = Public(serverPrivate);
};

// --- Handshake --------------------------------------------------------------

TEST(Handshake, DeviceAndServerAgreeOnKeysAndPayloads) {
  const Peers p;
  const std::string hello = Encode(HelloPayload{1700000000123456789, "pc", "0.1.0"});
  auto start = NewClientHandshake(ToBytes(hello), p.devicePrivate, p.serverPublic);
  ASSERT_TRUE(start) << start.error().text;
  EXPECT_EQ(start->message.size(), hello.size() + 96);

  auto got = ReadHello(start->message, p.serverPrivate);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->peer, Public(p.devicePrivate));
  EXPECT_EQ(got->payload, ToBytes(hello));

  const std::string welcome =
      Encode(WelcomePayload{7, "10.8.0.2/24", "10.8.0.1", {"1.1.1.1"}, 1380, ""});
  auto server = got->handshake.WriteWelcome(ToBytes(welcome));
  ASSERT_TRUE(server) << server.error().text;
  auto device = start->handshake.Finish(server->payload);
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(device->payload, ToBytes(welcome));
  EXPECT_EQ(device->keys, server->keys);
  EXPECT_NE(device->keys, SessionKeys{});

  // The first half carries device-to-server traffic: a packet the device seals
  // opens under that raw key, and the server opens it with its own state.
  auto dev = newCryptoState(device->keys);
  auto srv = newCryptoState(server->keys, /*server=*/true);
  ASSERT_TRUE(dev && srv);
  Bytes up = (*dev)->seal(7, 1, ToBytes("up"));
  crypto::Bytes32 toServer{};
  std::copy_n(device->keys.begin(), 32, toServer.begin());
  Bytes raw = up;
  EXPECT_TRUE(crypto::OpenOnce(toServer, crypto::NonceFor(1), ByteView(raw).first(14),
                               std::span(raw.data() + 14, 2), raw.data() + 16));
  auto inner = (*srv)->open(up, 7, 1, 1);
  ASSERT_TRUE(inner) << inner.error().text;
  EXPECT_EQ(Bytes(inner->begin(), inner->end()), ToBytes("up"));
  Bytes down = (*srv)->seal(7, 1, ToBytes("down"));
  auto back = (*dev)->open(down, 7, 1, 1);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(Bytes(back->begin(), back->end()), ToBytes("down"));

  // A finished handshake is never reused.
  EXPECT_EQ(start->handshake.Finish(server->payload).error().text, kErrNotComplete);
  EXPECT_EQ(ClientHandshake().Finish(server->payload).error().text, kErrNotComplete);
}

TEST(Handshake, WrongPrologueOrServerKeyCannotComplete) {
  const Peers p;
  auto start = NewClientHandshake(ToBytes("{}"), p.devicePrivate, p.serverPublic);
  ASSERT_TRUE(start);

  // A server with another prologue cannot read message 1.
  const std::string_view other = "Kestrune v2";
  auto foreign = noise::HandshakeState::New(
      {noise::Role::Responder, Bytes(other.begin(), other.end()), p.serverPrivate.bytes, {}, {}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->ReadMessage(start->message).error().text, crypto::kAuthError);

  // Neither can a server whose key is not the one in the device link.
  EXPECT_EQ(ReadHello(start->message, TestKey(200)).error().text, crypto::kAuthError);
}

TEST(Handshake, BadRepliesFailWithTheNoiseErrorAndLeaveTheHandshakeUsable) {
  const Peers p;
  auto start = NewClientHandshake(ToBytes("{}"), p.devicePrivate, p.serverPublic);
  ASSERT_TRUE(start);
  auto got = ReadHello(start->message, p.serverPrivate);
  ASSERT_TRUE(got);
  auto server = got->handshake.WriteWelcome(ToBytes(R"({"sid":1})"));
  ASSERT_TRUE(server);
  const Bytes& good = server->payload;

  Bytes flipped = good;
  flipped.back() ^= 0x80;
  // A welcome from a server that was handed another device's hello.
  auto otherStart = NewClientHandshake(ToBytes("{}"), TestKey(50), p.serverPublic);
  ASSERT_TRUE(otherStart);
  auto otherHello = ReadHello(otherStart->message, p.serverPrivate);
  ASSERT_TRUE(otherHello);
  auto otherWelcome = otherHello->handshake.WriteWelcome(ToBytes(R"({"sid":1})"));
  ASSERT_TRUE(otherWelcome);

  struct BadReply {
    const char* name;
    Bytes message;
    std::string_view error;
  };
  const BadReply cases[] = {
      {"empty (a 2-byte datagram)", {}, noise::kErrShort},
      {"ephemeral key only", Bytes(good.begin(), good.begin() + 32), noise::kErrShort},
      {"truncated by one byte", Bytes(good.begin(), good.end() - 1), crypto::kAuthError},
      {"tag damaged", flipped, crypto::kAuthError},
      {"for another handshake", otherWelcome->payload, crypto::kAuthError},
  };
  for (const auto& c : cases) {
    auto r = start->handshake.Finish(c.message);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The genuine reply, arriving later on another path, still completes it.
  auto device = start->handshake.Finish(good);
  ASSERT_TRUE(device) << device.error().text;
  EXPECT_EQ(device->keys, server->keys);
}

// --- Payloads ---------------------------------------------------------------

TEST(Payloads, HelloCarriesNanosecondsAndKeyOrder) {
  const auto now = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1717171717) + std::chrono::nanoseconds(123456789)));
  const HelloPayload h = MakeHello("pc<1>&", now);
  EXPECT_EQ(h.Version, "0.1.0");
  EXPECT_EQ(std::to_string(h.TS).size(), 19u);  // nanoseconds, not seconds or milliseconds
  EXPECT_EQ(h.TS / 1000000000, 1717171717);
  EXPECT_EQ(Encode(h), R"({"ts":)" + std::to_string(h.TS) +
                           R"(,"dev":"pc\u003c1\u003e\u0026","ver":"0.1.0"})");
  auto back = DecodeHello(Encode(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->TS, h.TS);
  EXPECT_EQ(back->Device, "pc<1>&");
}

TEST(Payloads, WelcomeJson) {
  WelcomePayload w{42, "10.8.0.2/24", "10.8.0.1", {"1.1.1.1", "8.8.8.8"}, 1380, ""};
  EXPECT_EQ(
      Encode(w),
      R"({"sid":42,"ip":"10.8.0.2/24","gw":"10.8.0.1","dns":["1.1.1.1","8.8.8.8"],"mtu":1380})");
  w.Error = "device unknown";
  EXPECT_EQ(Encode(w).substr(Encode(w).rfind(',')), R"(,"err":"device unknown"})");

  auto loose = DecodeWelcome(R"({"SID":9,"Ip":"10.0.0.2/32","mtu":1400,"extra":[1],"ERR":"no"})");
  ASSERT_TRUE(loose) << loose.error().text;
  EXPECT_EQ(loose->Session, 9u);
  EXPECT_EQ(loose->Address, "10.0.0.2/32");
  EXPECT_EQ(loose->MTU, 1400);
  EXPECT_EQ(loose->Error, "no");
  EXPECT_TRUE(loose->DNS.empty());

  EXPECT_FALSE(DecodeWelcome(R"({"sid":-1})"));
  EXPECT_FALSE(DecodeWelcome(R"({"sid":"7"})"));
  EXPECT_FALSE(DecodeWelcome("[]"));
  EXPECT_FALSE(DecodeWelcome(""));
}

// --- Replay window ----------------------------------------------------------

struct ReplayCase {
  std::uint64_t counter;
  bool accepted;
};

struct ReplayScenario {
  const char* name;
  std::vector<ReplayCase> steps;
};

TEST(ReplayWindow, AcceptsEachCounterOnceInsideTheWindow) {
  const std::uint64_t W = replay_params::kWindow;
  const ReplayScenario scenarios[] = {
      {"zero is accepted once", {{0, true}, {0, false}, {1, true}, {1, false}}},
      {"late inside the window", {{5, true}, {3, true}, {4, true}, {3, false}}},
      {"edge of the window", {{W + 100, true}, {100, false}, {101, true}, {101, false}}},
      {"jump clears the whole ring",
       {{100, true},
        {100 + 300 * 64, true},
        {100 + 300 * 64 - 10, true},
        {100 + 300 * 64 - 10, false}}},
      // After a jump of exactly the ring's size the old bit in the same word
      // must not be mistaken for the new counter.
      {"jump of 256 blocks", {{64, true}, {64 + 256 * 64, true}, {64 + 256 * 64 - 1, true}}},
      {"one block forward keeps the old flags", {{10, true}, {70, true}, {10, false}, {11, true}}},
      {"ring reuse after many blocks",
       {{1, true}, {W, true}, {2, true}, {W + 1, true}, {1, false}}},
      {"huge counters do not wrap", {{~0ULL - 5, true}, {~0ULL, true}, {~0ULL, false}, {5, false}}},
  };
  for (const auto& s : scenarios) {
    replayWindow w;
    for (std::size_t i = 0; i < s.steps.size(); ++i)
      EXPECT_EQ(w.accept(s.steps[i].counter), s.steps[i].accepted) << s.name << ", step " << i;
  }
}

// --- Packet protection ------------------------------------------------------

// A device state and the server state that talks to it.
struct Pair {
  std::unique_ptr<cryptoState> device;
  std::unique_ptr<cryptoState> server;

  Pair() {
    SessionKeys keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 7);
    device = std::move(*newCryptoState(keys));
    server = std::move(*newCryptoState(keys, true));
  }
};

Result<Bytes> Deliver(cryptoState& to, Bytes datagram) {
  auto h = ParseHeader(datagram);
  if (!h) return std::unexpected(h.error());
  auto inner = to.open(datagram, h->session, h->path, h->counter);
  if (!inner) return std::unexpected(inner.error());
  return Bytes(inner->begin(), inner->end());
}

TEST(Protection, SealLayoutAndCounters) {
  Pair p;
  const Bytes first = p.device->seal(0xA1B2C3D4, 9, ToBytes("hello"));
  ASSERT_EQ(first.size(), 5 + wire::kMinSealedBytes);
  auto h = ParseHeader(first);
  ASSERT_TRUE(h);
  EXPECT_EQ(first[0], TypeSealed);
  EXPECT_EQ(h->session, 0xA1B2C3D4u);
  EXPECT_EQ(h->path, 9);
  EXPECT_EQ(h->counter, 1u);  // the first packet carries 1
  EXPECT_EQ(ParseHeader(p.device->seal(1, 1, {}))->counter, 2u);

  auto inner = Deliver(*p.server, first);
  ASSERT_TRUE(inner) << inner.error().text;
  EXPECT_EQ(*inner, ToBytes("hello"));

  // A 30-byte packet carries an empty inner packet.
  const Bytes empty = p.device->seal(1, 1, {});
  ASSERT_EQ(empty.size(), wire::kMinSealedBytes);
  auto none = Deliver(*p.server, empty);
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());

  // Our own direction's packets do not open with our receive key.
  EXPECT_EQ(Deliver(*p.device, p.device->seal(1, 1, ToBytes("x"))).error().text,
            crypto::kAuthError);
}

TEST(Protection, SealIntoBuildsInPlaceAndRefusesSmallBuffers) {
  Pair p;
  const Bytes inner = ToBytes("built in place");
  Bytes buf(inner.size() + wire::kMinSealedBytes);
  std::copy(inner.begin(), inner.end(), buf.begin() + wire::kHeaderBytes);
  const std::size_t n =
      p.device->sealInto(5, 2, ByteView(buf).subspan(wire::kHeaderBytes, inner.size()), buf);
  ASSERT_EQ(n, buf.size());
  EXPECT_EQ(*Deliver(*p.server, buf), inner);

  // Inner overlapping the header area is moved, not smeared.
  Bytes overlap(inner.size() + wire::kMinSealedBytes);
  std::copy(inner.begin(), inner.end(), overlap.begin() + 3);
  ASSERT_EQ(p.device->sealInto(5, 2, ByteView(overlap).subspan(3, inner.size()), overlap),
            overlap.size());
  EXPECT_EQ(*Deliver(*p.server, overlap), inner);

  Bytes small(inner.size() + wire::kMinSealedBytes - 1);
  EXPECT_EQ(p.device->sealInto(5, 2, inner, small), 0u);
}

TEST(Protection, ForgedDamagedAndReplayedPackets) {
  Pair p;
  const Bytes genuine = p.device->seal(3, 1, ToBytes("data"));

  struct Tamper {
    const char* name;
    std::size_t offset;  // byte flipped in the datagram
  };
  const Tamper cases[] = {
      {"session byte", wire::kSessionOffset},
      {"path byte", wire::kPathOffset},  // an authentication failure, not a replay
      {"ciphertext", wire::kHeaderBytes},
      {"tag", genuine.size() - 1},
  };
  for (const auto& c : cases) {
    Bytes d = genuine;
    d[c.offset] ^= 0x01;
    auto r = Deliver(*p.server, d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, crypto::kAuthError) << c.name;
  }

  // A forged packet far ahead does not move the window: counter 1 still opens.
  Bytes forged = genuine;
  PutHeader(forged.data(), 3, 1, 1'000'000);
  EXPECT_EQ(Deliver(*p.server, forged).error().text, crypto::kAuthError);
  EXPECT_TRUE(Deliver(*p.server, genuine));
  EXPECT_EQ(Deliver(*p.server, genuine).error().text, kErrReplayed);

  // Too old: the window moved 16320 past it.
  Bytes old = p.device->seal(3, 1, ToBytes("old"));
  p.device->nonce.store(1 + replay_params::kWindow + 1);
  EXPECT_TRUE(Deliver(*p.server, p.device->seal(3, 1, ToBytes("new"))));
  EXPECT_EQ(Deliver(*p.server, old).error().text, kErrReplayed);

  Bytes tiny(wire::kMinSealedBytes - 1);
  EXPECT_FALSE(p.server->open(tiny, 0, 0, 0));
}

TEST(Protection, ManySessionsOnOneThread) {
  // More sessions than a thread's handle cache holds, each opened and closed
  // in turn: every packet must still find its own key.
  std::vector<Pair> pairs(20);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const Bytes inner = ToBytes("session " + std::to_string(i));
      auto got = Deliver(*pairs[i].server, pairs[i].device->seal(1, 1, inner));
      ASSERT_TRUE(got) << "session " << i << ": " << got.error().text;
      EXPECT_EQ(*got, inner);
    }
    pairs.erase(pairs.begin());  // a freed session's memory may be reused by the next one
    pairs.emplace_back();
  }
}

TEST(Protection, SealAndOpenOnSeveralThreads) {
  Pair p;
  constexpr int kThreads = 4;
  // Every counter of a direction stays inside one window, whatever the order.
  constexpr int kPerThread = 4000;
  static_assert(kThreads * kPerThread < replay_params::kWindow);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&p, &failures, t] {
      const auto path = static_cast<std::uint8_t>(t);
      const Bytes inner(100, path);
      Bytes buf(inner.size() + wire::kMinSealedBytes);
      auto roundTrip = [&](cryptoState& from, cryptoState& to) {
        from.sealInto(1, path, inner, buf);
        auto h = ParseHeader(buf);
        auto got = to.open(buf, h->session, h->path, h->counter);
        return got && std::equal(got->begin(), got->end(), inner.begin(), inner.end());
      };
      for (int i = 0; i < kPerThread; ++i) {
        if (!roundTrip(*p.device, *p.server)) ++failures[t];
        if (!roundTrip(*p.server, *p.device)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(p.device->nonce.load(), std::uint64_t{kThreads * kPerThread});
  EXPECT_EQ(p.server->replay.last, std::uint64_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace kestrune::core
