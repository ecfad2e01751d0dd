#include "sutils/openssl_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "utils/files.h"

namespace kt {
namespace {

// Key generation dominates the run time; 2048 bits still leave room for a 200-byte OAEP text.
constexpr int kTestBits = 2048;
constexpr uint64_t kDomain = 111;
constexpr uint64_t kClient = 18446744073709551615u;  // largest identifier

std::string Slurp(const std::string& path) {
  std::string s;
  EXPECT_EQ(read_file(path.c_str(), s), 0) << path;
  return s;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

x509_ptr LoadCert(const std::string& path) {
  const std::string pem = Slurp(path);
  bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return x509_ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string CommonName(X509_NAME* name) {
  char buf[300] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

int ValidityDays(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days;
}

// A self-signed certificate with the given raw extension values (nullptr: absent), issuer
// name copied from issuer_name when given; signed by a key the authority has never seen.
x509_ptr RogueCert(const char* domain_der, int domain_len, const char* id_der, int id_len,
                   X509_NAME* issuer_name = nullptr) {
  static evp_pkey_ptr key(EVP_RSA_gen(1024));
  x509_ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rogue"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer_name ? issuer_name : X509_get_subject_name(cert.get()));
  auto add = [&](const char* oid, const char* der, int len) {
    if (der == nullptr) return;
    asn1_octet_string_ptr v(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(v.get(), reinterpret_cast<const unsigned char*>(der), len);
    x509_extension_ptr ext(X509_EXTENSION_create_by_NID(nullptr, openssl_ca_nid(oid), 0, v.get()));
    X509_add_ext(cert.get(), ext.get(), -1);
  };
  add(kOidOrvaneClientDomain, domain_der, domain_len);
  add(kOidOrvaneClientId, id_der, id_len);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

class OpensslCaTest : public ::testing::Test {
 protected:
  // One authority and one issued client for the whole suite.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kt_ca_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = new std::string(tmpl);
    ca_ = openssl_ca_create(*root_ + "/ca", kTestBits).release();
    ASSERT_NE(ca_, nullptr);
    serial_at_start_ = new std::string(Slurp(*root_ + "/ca/serial"));
    issue_rc_ = ca_->new_client("example.org", kClient, kDomain);
    serial_after_issue_ = new std::string(Slurp(*root_ + "/ca/serial"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    path_remove(root_->c_str());
    delete root_;
    delete serial_at_start_;
    delete serial_after_issue_;
  }

  static std::string Dir() { return *root_ + "/ca"; }

  static std::string* root_;
  static openssl_ca* ca_;
  static std::string* serial_at_start_;
  static std::string* serial_after_issue_;
  static int issue_rc_;
};

std::string* OpensslCaTest::root_ = nullptr;
openssl_ca* OpensslCaTest::ca_ = nullptr;
std::string* OpensslCaTest::serial_at_start_ = nullptr;
std::string* OpensslCaTest::serial_after_issue_ = nullptr;
int OpensslCaTest::issue_rc_ = -100;

TEST_F(OpensslCaTest, NewAuthorityFilesAndCertificate) {
  EXPECT_EQ(*serial_at_start_, "1000000");
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(Dir() + "/private"), 0600u);
  EXPECT_NE(Slurp(Dir() + "/private").find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  X509* cert = ca_->certificate();
  x509_ptr on_disk = LoadCert(Dir() + "/public");
  ASSERT_NE(on_disk, nullptr);
  EXPECT_EQ(X509_cmp(cert, on_disk.get()), 0);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  EXPECT_EQ(CommonName(X509_get_subject_name(cert)), "Orvane Server CA");
  char country[8] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_countryName, country, 8);
  EXPECT_STREQ(country, "BG");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(ValidityDays(cert), 3650);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), kTestBits);
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(ca_->verify(cert), 0);
}

TEST_F(OpensslCaTest, SecondCreateReusesAuthority) {
  auto again = openssl_ca_create(Dir(), kTestBits);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(X509_cmp(again->certificate(), ca_->certificate()), 0);
  EXPECT_EQ(again->serial(), ca_->serial());
}

TEST_F(OpensslCaTest, FirstClientCertificate) {
  ASSERT_EQ(issue_rc_, 0);
  EXPECT_EQ(*serial_after_issue_, "1000001");
  const std::string stem = Dir() + "/111_18446744073709551615";
  EXPECT_EQ(ca_->pfx_path(kDomain, kClient), stem + ".pfx");
  EXPECT_EQ(Mode(stem + "_private"), 0600u);
  EXPECT_EQ(Mode(stem + ".pfx"), 0600u);

  x509_ptr cert = LoadCert(stem + "_public");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1000001);
  EXPECT_EQ(CommonName(X509_get_subject_name(cert.get())), "example.org");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(
      X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca_->certificate())),
      0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(ValidityDays(cert.get()), 3650);

  uint64_t id = 0;
  ASSERT_EQ(openssl_ca_read_id(cert.get(), openssl_ca_nid(kOidOrvaneClientDomain), &id), 0);
  EXPECT_EQ(id, kDomain);
  ASSERT_EQ(openssl_ca_read_id(cert.get(), openssl_ca_nid(kOidOrvaneClientId), &id), 0);
  EXPECT_EQ(id, kClient);

  // basicConstraints critical CA:FALSE, the usages, both key identifiers.
  const int bc = X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1);
  ASSERT_GE(bc, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), bc)), 1);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                  KU_DATA_ENCIPHERMENT | KU_KEY_AGREEMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT | XKU_SMIME));
  openssl_ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_NE(eku, nullptr);
  bool has_client_purpose = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    has_client_purpose |=
        OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)) == openssl_ca_nid(kOidOrvaneClient);
  }
  EXPECT_TRUE(has_client_purpose);
  EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_CLIENT, 0), 1);
  EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
  EXPECT_NE(X509_get0_authority_key_id(cert.get()), nullptr);
}

TEST_F(OpensslCaTest, VerifyIssuedCertificate) {
  x509_ptr cert = LoadCert(ca_->public_path(kDomain, kClient));
  ASSERT_NE(cert, nullptr);
  uint64_t domain = 0, client = 0;
  EXPECT_EQ(ca_->verify(cert.get(), &domain, &client), 0);
  EXPECT_EQ(domain, kDomain);
  EXPECT_EQ(client, kClient);
  domain = 0;
  EXPECT_EQ(ca_->verify(cert.get(), &domain), 0);
  EXPECT_EQ(domain, kDomain);
  EXPECT_EQ(ca_->verify(cert.get()), 0);
  EXPECT_EQ(ca_->verify(nullptr), 1);
}

TEST_F(OpensslCaTest, Pkcs12BundleWithoutPassword) {
  std::string der = Slurp(ca_->pfx_path(kDomain, kClient));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  pkcs12_ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_ca = nullptr;
  ASSERT_EQ(PKCS12_parse(p12.get(), nullptr, &raw_key, &raw_cert, &raw_ca), 1);
  evp_pkey_ptr key(raw_key);
  x509_ptr cert(raw_cert);
  x509_stack_ptr extra(raw_ca);

  x509_ptr pub = LoadCert(ca_->public_path(kDomain, kClient));
  EXPECT_EQ(X509_cmp(cert.get(), pub.get()), 0);
  const std::string pem = Slurp(ca_->private_path(kDomain, kClient));
  bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  evp_pkey_ptr file_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(file_key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), file_key.get()), 1);
  int len = 0;
  const unsigned char* alias = X509_alias_get0(cert.get(), &len);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), len), "Orvane NetClient");
}

TEST_F(OpensslCaTest, DeletedClientNoLongerAccepted) {
  ASSERT_EQ(ca_->new_client("other", 2, 1), 0);
  x509_ptr cert = LoadCert(ca_->public_path(1, 2));
  ASSERT_NE(cert, nullptr);
  uint64_t domain = 0, client = 0;
  ASSERT_EQ(ca_->verify(cert.get(), &domain, &client), 0);

  EXPECT_EQ(ca_->remove("1_2"), 0);
  EXPECT_NE(file_exists(ca_->pfx_path(1, 2).c_str()), 0);
  EXPECT_NE(file_exists(ca_->private_path(1, 2).c_str()), 0);
  EXPECT_EQ(ca_->verify(cert.get(), &domain, &client), -4);
  EXPECT_EQ(ca_->verify(cert.get()), 0);  // the chain itself still holds
  EXPECT_EQ(ca_->remove("1_2"), 0);       // nothing left is fine

  for (const char* bad : {"", "1", "1_", "_2", "1_2_", "../1_2", "1_2/..", "a_b", "1_-2",
                          "1_184467440737095516160"}) {
    EXPECT_EQ(ca_->remove(bad), -1) << bad;
  }
}

TEST_F(OpensslCaTest, ConcurrentIssuesGetDistinctSerials) {
  const uint32_t before = ca_->serial();
  int rc[2] = {-1, -1};
  std::thread a([&] { rc[0] = ca_->new_client("a", 10, 20); });
  std::thread b([&] { rc[1] = ca_->new_client("b", 11, 20); });
  a.join();
  b.join();
  ASSERT_EQ(rc[0], 0);
  ASSERT_EQ(rc[1], 0);
  std::set<long> serials;
  for (uint64_t id : {10u, 11u}) {
    x509_ptr cert = LoadCert(ca_->public_path(20, id));
    ASSERT_NE(cert, nullptr);
    serials.insert(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())));
  }
  EXPECT_EQ(serials, (std::set<long>{before + 1L, before + 2L}));
  EXPECT_EQ(Slurp(Dir() + "/serial"), std::to_string(before + 2));
}

TEST_F(OpensslCaTest, IssueArguments) {
  EXPECT_EQ(ca_->new_client("", 1, 1), -1);
  EXPECT_EQ(ca_->new_client(std::string(256, 'a'), 1, 1), -1);
}

TEST_F(OpensslCaTest, ForeignAndMalformedCertificates) {
  uint64_t domain = 0, client = 0;
  // The authority's own certificate carries no identifiers.
  EXPECT_EQ(ca_->verify(ca_->certificate(), &domain, &client), -1);
  EXPECT_EQ(ca_->verify(ca_->certificate(), &domain), -1);

  // Correct identifiers of an issued client, right issuer name, wrong signer.
  const char dom[] =
      "\x16\x03"
      "111";
  const char id[] =
      "\x16\x14"
      "18446744073709551615";
  x509_ptr forged = RogueCert(dom, 5, id, 22, X509_get_subject_name(ca_->certificate()));
  EXPECT_EQ(ca_->verify(forged.get(), &domain, &client), 1);
  EXPECT_EQ(ca_->verify(forged.get()), 1);

  EXPECT_EQ(ca_->verify(RogueCert(dom, 5, nullptr, 0).get(), &domain, &client), -2);
  EXPECT_EQ(ca_->verify(RogueCert(dom, 5, nullptr, 0).get(), &domain), 1);
  // Bare digits are read as well.
  EXPECT_EQ(ca_->verify(RogueCert("111", 3, "18446744073709551615", 20).get(), &domain, &client),
            1);
  EXPECT_EQ(domain, kDomain);

  // Malformed values: letters, sign, overflow, empty, truncated DER, trailing bytes.
  const std::pair<const char*, int> bad[] = {{"\x16\x03"
                                              "1a1",
                                              5},
                                             {"\x16\x02"
                                              "-1",
                                              4},
                                             {"\x16\x14"
                                              "18446744073709551616",
                                              22},
                                             {"\x16\x00", 2},
                                             {"\x16\x09"
                                              "12",
                                              4},
                                             {"\x16\x01"
                                              "1x",
                                              4},
                                             {"12 ", 3},
                                             {"\x00", 1}};
  for (const auto& [der, len] : bad) {
    domain = 99;
    EXPECT_EQ(ca_->verify(RogueCert(der, len, id, 22).get(), &domain, &client), -3);
    EXPECT_EQ(domain, 99u);
  }
}

TEST_F(OpensslCaTest, EncryptDecryptRoundTrip) {
  const std::string text(200, 'x');
  std::string cipher, cipher2, plain;
  ASSERT_EQ(ca_->public_encrypt(text.data(), text.size(), cipher), 0);
  EXPECT_EQ(cipher.size(), ca_->key_size());
  ASSERT_EQ(ca_->public_encrypt(text.data(), text.size(), cipher2), 0);
  EXPECT_NE(cipher, cipher2);  // OAEP is randomised
  ASSERT_EQ(ca_->private_decrypt(cipher.data(), cipher.size(), plain), 0);
  EXPECT_EQ(plain, text);

  ASSERT_EQ(ca_->public_encrypt("", 0, cipher), 0);
  ASSERT_EQ(ca_->private_decrypt(cipher.data(), cipher.size(), plain), 0);
  EXPECT_EQ(plain, "");

  const std::string too_long(ca_->key_size() - 41, 'y');
  EXPECT_EQ(ca_->public_encrypt(too_long.data(), too_long.size(), cipher), -2);
  EXPECT_TRUE(cipher.empty());
}

TEST_F(OpensslCaTest, DecryptGarbageFailsCleanly) {
  std::string plain = "old";
  std::string garbage(ca_->key_size(), '\x5a');
  EXPECT_EQ(ca_->private_decrypt(garbage.data(), garbage.size(), plain), -2);
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(ca_->private_decrypt(garbage.data(), 10, plain), -2);
  EXPECT_EQ(ca_->private_decrypt(garbage.data(), 0, plain), -2);
  garbage.append(5, 'z');
  EXPECT_EQ(ca_->private_decrypt(garbage.data(), garbage.size(), plain), -2);
  EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left on this thread's error queue
}

TEST_F(OpensslCaTest, BrokenDirectoriesAreRefusedNotReplaced) {
  // Unreadable key (a directory in its place): no new authority over it.
  const std::string d1 = *root_ + "/keydir";
  ASSERT_EQ(path_create((d1 + "/private").c_str(), 0700), 0);
  EXPECT_EQ(openssl_ca_create(d1, kTestBits), nullptr);
  EXPECT_NE(file_exists((d1 + "/public").c_str()), 0);

  // Malformed serial.
  const std::string d2 = *root_ + "/badserial";
  ASSERT_EQ(path_create(d2.c_str(), 0700), 0);
  for (const char* f : {"/private", "/public"}) {
    ASSERT_EQ(write_file((d2 + f).c_str(), Slurp(Dir() + f), 0600), 0);
  }
  for (const char* serial : {"", "12x", "4294967296", "-1"}) {
    ASSERT_EQ(write_file((d2 + "/serial").c_str(), serial), 0);
    EXPECT_EQ(openssl_ca_create(d2, kTestBits), nullptr) << serial;
  }
  ASSERT_EQ(write_file((d2 + "/serial").c_str(), "4294967295\n"), 0);
  auto full = openssl_ca_create(d2, kTestBits);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->new_client("x", 1, 1), -2);  // serials exhausted
  EXPECT_EQ(Slurp(d2 + "/serial"), "4294967295\n");

  // A key that does not belong to the certificate.
  evp_pkey_ptr other(EVP_RSA_gen(1024));
  bio_ptr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), other.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  ASSERT_EQ(write_file((d2 + "/private").c_str(), std::string(data, n), 0600), 0);
  EXPECT_EQ(openssl_ca_create(d2, kTestBits), nullptr);
}

}  // namespace
}  // namespace kt
