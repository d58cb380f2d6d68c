// Reading P-256 private scalars from DER keys: PKCS#8 and SEC1 forms of one
// key give its scalar; other curves, other algorithms, encrypted keys and
// damaged input are refused with the kind that tells them apart.
// The vectors were made with the openssl command line (genpkey, pkcs8, ec).
#include "crypto/crypto.h"
#include "tests/cpp/support/hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace velk;
using velk_test::hex;
using velk_test::span;
using velk_test::unhex;

namespace {

// Runs fixed DER keys through p256_scalar_from_private_key_der and checks both the returned error
// and the 32-byte output. The hex constants feed two tests: one decodes each accepted form and
// compares the result with kScalar, the other walks a table of refused inputs. Two helpers derive
// damaged inputs from the accepted keys, so these differ from a good key only at their end. The
// constants depend on each other: replacing the P-256 key means replacing this scalar, both plain
// forms and the encrypted one together.
const char* kScalar = "912ce5b42792864b06b391d4ed8f7547f9bc205ee975470398d338557a25ca1b";

// The digits of kScalar appear in here unchanged, split across two of the literals. The truncation
// and trailing-byte cases are also built from this key.
const char* kP256Pkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420912ce5b42792864b"
    "06b391d4ed8f7547f9bc205ee975470398d338557a25ca1ba14403420004e8b5975efd854e327bb9397cbb77"
    "465596183f0bcd5bd6d6942295d925ce80f6ffd052f5f597dfcaef6583ee8dc96baac3280948dd60d4febb60"
    "76d6e9b8a386";

const char* kP256Sec1 =
    "30770201010420912ce5b42792864b06b391d4ed8f7547f9bc205ee975470398d338557a25ca1ba00a06082a"
    "8648ce3d030107a14403420004e8b5975efd854e327bb9397cbb77465596183f0bcd5bd6d6942295d925ce80"
    "f6ffd052f5f597dfcaef6583ee8dc96baac3280948dd60d4febb6076d6e9b8a386";

// P-384, PKCS#8 and SEC1.
const char* kP384Pkcs8 =
    "3081b6020100301006072a8648ce3d020106052b8104002204819e30819b020101043070b5ec675efbdd8a26"
    "de370e50c13d215a159713ee7e1de230e6408a9e2e68a128422b21b9a55ab3c36729d23d2ffc93a164036200"
    "04c1bb219a88ec6efb64fc217fd50de96cf14ac412f9d84d4e848c345cb465eb29f180ff998618547f4aac8b"
    "e8203758f2c4ce215c2fb74bcf0d4bbe0d56e8af0a2770f98f90d3f2c0d51ee5aec27b4c640a4cc09143f541"
    "89c1504700339b0da4";

// The same P-384 key without the PKCS#8 envelope. It is still expected to give CryptoError, so the
// curve has to be recognised in the bare form too.
const char* kP384Sec1 =
    "3081a4020101043070b5ec675efbdd8a26de370e50c13d215a159713ee7e1de230e6408a9e2e68a128422b21"
    "b9a55ab3c36729d23d2ffc93a00706052b81040022a16403620004c1bb219a88ec6efb64fc217fd50de96cf1"
    "4ac412f9d84d4e848c345cb465eb29f180ff998618547f4aac8be8203758f2c4ce215c2fb74bcf0d4bbe0d56"
    "e8af0a2770f98f90d3f2c0d51ee5aec27b4c640a4cc09143f54189c1504700339b0da4";

// RSA-512, PKCS#8 and PKCS#1.
const char* kRsaPkcs8 =
    "30820153020100300d06092a864886f70d01010105000482013d30820139020100024100b803ed3bc6a24610"
    "abd66e4d8068a23b49ce82d1a597ac389e3b58ee9ce0fb4e76b46c5727f4b9f22dca0f3cf910d9e1b1a5da88"
    "c7602c29d9d1c515d9d4457b020301000102401b0168858747356528f2d549467914a602d4edd9faa561bf05"
    "69cc4968789428d5b96b5b20a527145995f5f15518548fb454215740921397ab6d207bd6d482a1022100efbd"
    "877b58525b8aa87a166e63d9b7dd8d0b7f795b4978b6f709bd5fae540a69022100c47ee07a9b4c59c94b036f"
    "453677fafebe2200e62b2961b057ed59663b3fac43022006092d8a0b75375ccc55168f7cf01452fda4167785"
    "b6d9d5316f0b57875a125102203148f9990716d17671c03cca896cf2a1aea2ecc2ce94a4920c9bd5ce9491d5"
    "ed02201f90638689c16ac277cdaf4607f984736cc01eb53a799fcd064f99dd0bacfa7e";

// The same RSA key as kRsaPkcs8, but the expected error differs: InvalidEncoding here, CryptoError
// with the envelope.
const char* kRsaPkcs1 =
    "30820139020100024100b803ed3bc6a24610abd66e4d8068a23b49ce82d1a597ac389e3b58ee9ce0fb4e76b4"
    "6c5727f4b9f22dca0f3cf910d9e1b1a5da88c7602c29d9d1c515d9d4457b020301000102401b016885874735"
    "6528f2d549467914a602d4edd9faa561bf0569cc4968789428d5b96b5b20a527145995f5f15518548fb45421"
    "5740921397ab6d207bd6d482a1022100efbd877b58525b8aa87a166e63d9b7dd8d0b7f795b4978b6f709bd5f"
    "ae540a69022100c47ee07a9b4c59c94b036f453677fafebe2200e62b2961b057ed59663b3fac43022006092d"
    "8a0b75375ccc55168f7cf01452fda4167785b6d9d5316f0b57875a125102203148f9990716d17671c03cca89"
    "6cf2a1aea2ecc2ce94a4920c9bd5ce9491d5ed02201f90638689c16ac277cdaf4607f984736cc01eb53a799f"
    "cd064f99dd0bacfa7e";

// The P-256 key above, PKCS#8 encrypted with a passphrase (PBES2, AES-128-CBC).
const char* kP256Encrypted =
    "3081ec305706092a864886f70d01050d304a302906092a864886f70d01050c301c0408aadf9ebe34d2f7f202"
    "020800300c06082a864886f70d02090500301d0609608648016503040102041008c013209761c5f930c7b59e"
    "f02890fd0481905f81361906a13ce62d7cfa331758dc773e8c53cb1cbe78f05cbf2978ac1a183f1d637e5ff1"
    "4631e13ccfd97aa7271455a28c1ac08d031dc593a01beb5cee90b365b576aa0803ddefd6e1c2554484916d88"
    "fb053eaed9f33ee6bebfa29a86bb35ce02bce6419b53820be505568d46367f3f44a4b1959a251c83efe0ac02"
    "b6226020292dd036acb7203103cf88c2537d2c";

// One row of the refusal table. CryptoError marks a readable key of the wrong curve or algorithm,
// InvalidEncoding input that does not read as a plain EC key at all.
struct Refused {
    const char* name;
    // Owns its bytes, so the span taken in the loop stays valid for the whole call.
    std::vector<uint8_t> der;
    Error expected;
};

// Drops bytes from the end only, so the outer length still announces the full key: the 138-byte
// PKCS#8 form with drop 1 leaves 137 bytes. drop must not exceed the decoded size, or the unsigned
// subtraction wraps.
std::vector<uint8_t> truncated(const char* h, size_t drop) {
    std::vector<uint8_t> v = unhex(h);
    v.resize(v.size() - drop);
    return v;
}

// The key itself stays whole, so the extra byte is the only ground for refusing it.
std::vector<uint8_t> with_trailing_byte(const char* h) {
    std::vector<uint8_t> v = unhex(h);
    v.push_back(0);
    return v;
}

} // namespace

TEST(PrivateKeyDer, Pkcs8AndSec1GiveTheSameScalar) {
    for (const char* h : {kP256Pkcs8, kP256Sec1}) {
        std::vector<uint8_t> der = unhex(h);
        uint8_t d[kP256ScalarLen];
        // ASSERT leaves the test on failure, before the comparison below could read d, which is
        // not initialised here.
        ASSERT_EQ(p256_scalar_from_private_key_der(span(der), d), Error::Ok);
        EXPECT_EQ(hex(d, sizeof d), kScalar);
    }
}

TEST(PrivateKeyDer, RefusesWhatIsNotAnUnencryptedP256Key) {
    const Refused cases[] = {
        {"P-384 PKCS#8", unhex(kP384Pkcs8), Error::CryptoError},
        {"P-384 SEC1", unhex(kP384Sec1), Error::CryptoError},
        {"RSA PKCS#8", unhex(kRsaPkcs8), Error::CryptoError},
        // Without an envelope naming its algorithm, an RSA key is no EC key.
        {"RSA PKCS#1", unhex(kRsaPkcs1), Error::InvalidEncoding},
        {"encrypted PKCS#8", unhex(kP256Encrypted), Error::InvalidEncoding},
        {"empty", {}, Error::InvalidEncoding},
        {"garbage", unhex("0123456789abcdef"), Error::InvalidEncoding},
        {"PKCS#8 cut short", truncated(kP256Pkcs8, 1), Error::InvalidEncoding},
        {"SEC1 cut short", truncated(kP256Sec1, 10), Error::InvalidEncoding},
        {"PKCS#8 with a byte after it", with_trailing_byte(kP256Pkcs8), Error::InvalidEncoding},
    };
    // The checks in this loop are EXPECT, so one failing row does not hide the rows after it;
    // c.name tells them apart.
    for (const Refused& c : cases) {
        uint8_t d[kP256ScalarLen];
        // A non-zero fill makes the wipe visible: a decoder that returned early without touching d
        // would leave "aa" repeated and fail the zero check.
        std::fill(d, d + sizeof d, 0xAA);
        EXPECT_EQ(p256_scalar_from_private_key_der(span(c.der), d), c.expected) << c.name;
        // 64 zero digits are 32 bytes at two digits each, so the whole output must be cleared on
        // every refusal, including empty input.
        EXPECT_EQ(hex(d, sizeof d), std::string(64, '0')) << c.name << ": output not wiped";
    }
}
