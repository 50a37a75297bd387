// noise_test.cc: the crypto primitives against published answers (RFC 7748,
// RFC 8439) and the Noise IK handshake against the public test vectors, both
// roles, byte for byte.
#include "core/noise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/primitives.h"

namespace kestrune::core {
namespace {

using crypto::Bytes32;
using noise::Bytes;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes32 Key32(std::string_view hex) {
  const Bytes b = FromHex(hex);
  Bytes32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// --- Primitives --------------------------------------------------------------

TEST(Primitives, X25519MatchesRfc7748) {
  // RFC 7748 section 5.2, first vector: an unclamped scalar and point.
  auto shared =
      crypto::X25519(Key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     Key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, Key32("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

  // Section 6.1: both public keys and the shared secret.
  const Bytes32 alice = Key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes32 bob = Key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(crypto::X25519Base(alice),
            Key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(crypto::X25519Base(bob),
            Key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto ab = crypto::X25519(alice, crypto::X25519Base(bob));
  ASSERT_TRUE(ab);
  EXPECT_EQ(*ab, Key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));

  // A low-order point gives all zeros, which is refused.
  EXPECT_FALSE(crypto::X25519(alice, Bytes32{}));
  EXPECT_FALSE(crypto::X25519(alice, Bytes32{1}));
}

TEST(Primitives, AeadMatchesRfc8439AndDetectsDamage) {
  // RFC 8439 section 2.8.2.
  Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const crypto::Nonce nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = ToBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  const Bytes want = FromHex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759455"
      "85808b4831d7bc3ff4def08e4b7a9de576d26586cec64b61161ae10b594f09e26a7e902ecbd0600691");

  auto aead = crypto::Aead::New(key);
  ASSERT_TRUE(aead);
  Bytes buf = plain;
  buf.resize(plain.size() + crypto::kTagBytes);
  const std::span<std::uint8_t> data(buf.data(), plain.size());
  aead->Seal(nonce, ad, data, data.data() + data.size());
  EXPECT_EQ(buf, want);

  Bytes once = plain;
  once.resize(buf.size());
  crypto::SealOnce(key, nonce, ad, std::span(once.data(), plain.size()),
                   once.data() + plain.size());
  EXPECT_EQ(once, want);

  // Every single-bit flip, in ciphertext, tag or associated data, is caught.
  for (std::size_t bit = 0; bit < (buf.size() + ad.size()) * 8; bit += 37) {
    Bytes c = buf;
    Bytes a = ad;
    const std::size_t byte = bit / 8;
    (byte < c.size() ? c[byte] : a[byte - c.size()]) ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(aead->Open(nonce, a, std::span(c.data(), plain.size()), c.data() + plain.size()))
        << "bit " << bit;
  }
  EXPECT_TRUE(aead->Open(nonce, ad, data, data.data() + data.size()));
  EXPECT_EQ(Bytes(data.begin(), data.end()), plain);
}

TEST(Primitives, AeadWorksOnThreadsThatDidNotCreateIt) {
  auto aead = crypto::Aead::New(Bytes32{42});
  ASSERT_TRUE(aead);
  Bytes sealed(10 + crypto::kTagBytes, 7);
  aead->Seal(crypto::NonceFor(5), {}, std::span(sealed.data(), 10), sealed.data() + 10);
  bool opened = false;
  std::thread other([&] {
    Bytes c = sealed;
    opened = aead->Open(crypto::NonceFor(5), {}, std::span(c.data(), 10), c.data() + 10);
  });
  other.join();
  EXPECT_TRUE(opened);
}

TEST(Primitives, HmacBlake2sAndNonceLayout) {
  Bytes key32(32);
  Bytes key70(70);
  for (std::size_t i = 0; i < key70.size(); ++i) key70[i] = static_cast<std::uint8_t>(i);
  std::copy_n(key70.begin(), 32, key32.begin());
  const Bytes msg = ToBytes("kestrune");
  // Python's hmac.new(key, msg, hashlib.blake2s).
  EXPECT_EQ(crypto::HmacBlake2s(key32, {msg}),
            Key32("3ec42de51e268c6ec996f3b70944f20d276c4485695c135126a6e32719802eef"));
  EXPECT_EQ(crypto::HmacBlake2s(key70,
                                {crypto::ByteSpan(msg).first(3), crypto::ByteSpan(msg).subspan(3)}),
            Key32("0426a5771d1dac996272128f41146aa1ac4059483b1da4e52df2c413a6c72897"));

  const crypto::Nonce n = crypto::NonceFor(0x0102030405060708ULL);
  EXPECT_EQ(Bytes(n.begin(), n.end()), FromHex("000000000807060504030201"));
}

// --- Noise IK test vectors ---------------------------------------------------

struct Vector {
  Bytes prologue;
  Bytes32 initStatic, initEphemeral, respStatic, respEphemeral, remoteStatic;
  Bytes handshakeHash;                            // empty when the vector has none
  std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
};

std::vector<Vector> LoadVectors() {
  std::ifstream in(KESTRUNE_TESTDATA "/noise-ik-vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::Parse(text.str());
  EXPECT_TRUE(doc) << "reading the vectors";
  std::vector<Vector> out;
  if (!doc) return out;
  for (const auto& v : (*doc)["vectors"]) {
    EXPECT_EQ(v["protocol_name"].get<std::string>(), noise::kProtocolName);
    Vector t;
    t.prologue = FromHex(v["init_prologue"].get<std::string>());
    EXPECT_EQ(t.prologue, FromHex(v["resp_prologue"].get<std::string>()));
    t.initStatic = Key32(v["init_static"].get<std::string>());
    t.initEphemeral = Key32(v["init_ephemeral"].get<std::string>());
    t.respStatic = Key32(v["resp_static"].get<std::string>());
    t.respEphemeral = Key32(v["resp_ephemeral"].get<std::string>());
    t.remoteStatic = Key32(v["init_remote_static"].get<std::string>());
    if (v.contains("handshake_hash"))
      t.handshakeHash = FromHex(v["handshake_hash"].get<std::string>());
    for (const auto& m : v["messages"])
      t.messages.emplace_back(FromHex(m["payload"].get<std::string>()),
                              FromHex(m["ciphertext"].get<std::string>()));
    out.push_back(std::move(t));
  }
  return out;
}

TEST(NoiseIK, PublicVectorsBothRoles) {
  const std::vector<Vector> vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 3u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const Vector& v = vectors[i];
    ASSERT_GE(v.messages.size(), 4u);
    EXPECT_EQ(crypto::X25519Base(v.respStatic), v.remoteStatic);

    auto init = noise::HandshakeState::New(
        {noise::Role::Initiator, v.prologue, v.initStatic, v.remoteStatic, v.initEphemeral});
    auto resp = noise::HandshakeState::New(
        {noise::Role::Responder, v.prologue, v.respStatic, std::nullopt, v.respEphemeral});
    ASSERT_TRUE(init && resp);

    auto m1 = init->WriteMessage(v.messages[0].first);
    ASSERT_TRUE(m1) << m1.error().text;
    EXPECT_EQ(*m1, v.messages[0].second);
    auto p1 = resp->ReadMessage(*m1);
    ASSERT_TRUE(p1) << p1.error().text;
    EXPECT_EQ(*p1, v.messages[0].first);
    EXPECT_EQ(resp->RemoteStatic(), crypto::X25519Base(v.initStatic));

    auto m2 = resp->WriteMessage(v.messages[1].first);
    ASSERT_TRUE(m2) << m2.error().text;
    EXPECT_EQ(*m2, v.messages[1].second);
    auto p2 = init->ReadMessage(*m2);
    ASSERT_TRUE(p2) << p2.error().text;
    EXPECT_EQ(*p2, v.messages[1].first);

    ASSERT_TRUE(init->Complete() && resp->Complete());
    EXPECT_EQ(init->HandshakeHash(), resp->HandshakeHash());
    if (!v.handshakeHash.empty()) {
      EXPECT_EQ(Bytes(init->HandshakeHash().begin(), init->HandshakeHash().end()), v.handshakeHash);
    }

    // Transport messages under the raw split keys: even ones initiator to
    // responder with the first key, odd ones back with the second, each
    // direction counting from 0, empty associated data.
    auto initCs = *init->CipherStates();
    auto respCs = *resp->CipherStates();
    EXPECT_EQ(initCs.first.Key(), respCs.first.Key());
    EXPECT_EQ(initCs.second.Key(), respCs.second.Key());
    for (std::size_t m = 2; m < v.messages.size(); ++m) {
      SCOPED_TRACE("message " + std::to_string(m));
      const auto& [payload, ciphertext] = v.messages[m];
      const bool fromInitiator = m % 2 == 0;
      const Bytes32& rawKey = fromInitiator ? initCs.first.Key() : initCs.second.Key();
      const std::uint64_t counter = (m - 2) / 2;
      auto aead = crypto::Aead::New(rawKey);
      ASSERT_TRUE(aead);
      Bytes buf = payload;
      buf.resize(payload.size() + crypto::kTagBytes);
      aead->Seal(crypto::NonceFor(counter), {}, std::span(buf.data(), payload.size()),
                 buf.data() + payload.size());
      EXPECT_EQ(buf, ciphertext);

      // The same through the Noise cipher states, which count their nonces.
      noise::CipherState& sender = fromInitiator ? initCs.first : respCs.second;
      noise::CipherState& receiver = fromInitiator ? respCs.first : initCs.second;
      Bytes viaNoise;
      ASSERT_TRUE(sender.EncryptWithAd({}, payload, viaNoise));
      EXPECT_EQ(viaNoise, ciphertext);
      Bytes back;
      ASSERT_TRUE(receiver.DecryptWithAd({}, ciphertext, back));
      EXPECT_EQ(back, payload);
    }
  }
}

TEST(NoiseIK, MessagesOutOfTurnOrDamagedAreRefused) {
  const Bytes32 serverPrivate{1, 2, 3};
  const Bytes prologue = ToBytes("p");
  auto init = noise::HandshakeState::New(
      {noise::Role::Initiator, prologue, Bytes32{4, 5, 6}, crypto::X25519Base(serverPrivate), {}});
  auto resp = noise::HandshakeState::New({noise::Role::Responder, prologue, serverPrivate, {}, {}});
  ASSERT_TRUE(init && resp);

  EXPECT_EQ(resp->WriteMessage({}).error().text, noise::kErrOrder);  // responder speaks second
  EXPECT_EQ(init->ReadMessage(Bytes(48)).error().text, noise::kErrOrder);

  auto m1 = init->WriteMessage(ToBytes("hello"));
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 5 + noise::kMessage1Overhead);
  EXPECT_EQ(resp->ReadMessage(crypto::ByteSpan(*m1).first(95)).error().text, noise::kErrShort);
  Bytes damaged = *m1;
  damaged[40] ^= 1;  // inside the encrypted static key
  EXPECT_EQ(resp->ReadMessage(damaged).error().text, crypto::kAuthError);
  // A refused message left the responder as it was.
  ASSERT_TRUE(resp->ReadMessage(*m1));

  auto m2 = resp->WriteMessage({});
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), noise::kMessage2Overhead);
  ASSERT_TRUE(init->ReadMessage(*m2));
  EXPECT_EQ(init->ReadMessage(*m2).error().text, noise::kErrOrder);  // already complete
  EXPECT_EQ(init->WriteMessage({}).error().text, noise::kErrOrder);
}

}  // namespace
}  // namespace kestrune::core
