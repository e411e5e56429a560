#include "security/certificate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/scoped_temp_dir.h"

namespace dovrik::security {
namespace {

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 512> buf;
  while (fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  ::pclose(pipe);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One TLS handshake served on 127.0.0.1 with the given pair; the port is chosen by the system.
class TinyTLSServer {
 public:
  TinyTLSServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~TinyTLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(conn);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

class CertificateTest : public ::testing::Test {
 protected:
  std::string Text() { return Shell("openssl x509 -noout -text -in " + dir + "/cert.pem"); }
  int64_t MTime(const std::string& name) {
    struct stat st {};
    ::stat((dir + "/" + name).c_str(), &st);
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  // A pair made by the openssl tool, valid for days, for localhost and the loopback addresses.
  void MakeWithTool(int days) {
    std::filesystem::create_directories(dir);
    std::string out = Shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=t -days " +
        std::to_string(days) +
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 -keyout " + dir +
        "/key.pem -out " + dir + "/cert.pem");
    ASSERT_TRUE(std::filesystem::exists(dir + "/cert.pem")) << out;
  }

  platform::ScopedTempDir tmp;
  std::string dir = tmp / "data/tls";
};

TEST_F(CertificateTest, DefaultHostsAndTheFileModes) {
  auto files = GenerateSelfSigned({}, dir);
  ASSERT_TRUE(files) << ErrorText(files);
  EXPECT_EQ(files->cert_path, dir + "/cert.pem");
  EXPECT_EQ(files->key_path, dir + "/key.pem");
  std::string text = Text();
  EXPECT_NE(text.find("CN = Dovrik localhost"), std::string::npos) << text;
  EXPECT_NE(text.find("O = Dovrik"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("Digital Signature"), std::string::npos);
  EXPECT_TRUE(Slurp(files->key_path).starts_with("-----BEGIN PRIVATE KEY-----"));
  for (const auto& [path, mode] :
       {std::pair{dir, 0700u}, {files->key_path, 0600u}, {files->cert_path, 0600u}}) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  // The fingerprint is the tool's SHA-256 fingerprint.
  std::string tool = Shell("openssl x509 -noout -fingerprint -sha256 -in " + files->cert_path);
  EXPECT_EQ(files->fingerprint.size(), 95u);
  EXPECT_NE(tool.find(files->fingerprint), std::string::npos) << tool;
  EXPECT_EQ(files->fingerprint.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
}

TEST_F(CertificateTest, AcceptedByAClientForItsNames) {
  auto files = GenerateSelfSigned({"localhost", "dovrik.test", "127.0.0.1"}, dir);
  ASSERT_TRUE(files) << ErrorText(files);
  TinyTLSServer server(files->cert_path, files->key_path);
  auto connect = [&](const std::string& check) {
    return Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                 " -CAfile " + files->cert_path + " " + check + " -verify_return_error </dev/null");
  };
  std::string out = connect("-verify_hostname dovrik.test");
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
}

TEST_F(CertificateTest, RefusedByAClientForOtherNames) {
  auto files = GenerateSelfSigned({"localhost"}, dir);
  ASSERT_TRUE(files);
  TinyTLSServer server(files->cert_path, files->key_path);
  std::string out =
      Shell("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " -CAfile " +
            files->cert_path + " -verify_hostname other.test -verify_return_error </dev/null");
  EXPECT_EQ(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
}

TEST_F(CertificateTest, ReuseAndRegeneration) {
  auto first = GenerateSelfSigned({"a.test", "b.test", "10.0.0.1"}, dir).value();
  int64_t stamp = MTime("cert.pem");
  auto fewer = GenerateSelfSigned({"B.TEST"}, dir).value();
  EXPECT_EQ(fewer.fingerprint, first.fingerprint);
  EXPECT_EQ(MTime("cert.pem"), stamp);
  auto more = GenerateSelfSigned({"a.test", "b.test", "c.test"}, dir).value();
  EXPECT_NE(more.fingerprint, first.fingerprint);
  auto new_ip = GenerateSelfSigned({"a.test", "10.0.0.2"}, dir).value();
  EXPECT_NE(new_ip.fingerprint, more.fingerprint);

  // A key of another pair is replaced.
  std::string cert = Slurp(dir + "/cert.pem");
  auto other = GenerateSelfSigned({"a.test", "10.0.0.2"}, tmp / "other").value();
  std::filesystem::copy_file(other.key_path, dir + "/key.pem",
                             std::filesystem::copy_options::overwrite_existing);
  auto mended = GenerateSelfSigned({"a.test", "10.0.0.2"}, dir).value();
  EXPECT_NE(mended.fingerprint, new_ip.fingerprint);
  EXPECT_NE(Slurp(dir + "/cert.pem"), cert);

  // Damaged files are replaced, not reported.
  std::ofstream(dir + "/cert.pem") << "garbage";
  EXPECT_TRUE(GenerateSelfSigned({"a.test"}, dir));
}

TEST_F(CertificateTest, ThirtyDaysOfValidityLeft) {
  MakeWithTool(31);
  std::string tool_cert = Slurp(dir + "/cert.pem");
  auto kept = GenerateSelfSigned({}, dir);
  ASSERT_TRUE(kept) << ErrorText(kept);
  EXPECT_EQ(Slurp(dir + "/cert.pem"), tool_cert);

  MakeWithTool(29);
  tool_cert = Slurp(dir + "/cert.pem");
  ASSERT_TRUE(GenerateSelfSigned({}, dir));
  EXPECT_NE(Slurp(dir + "/cert.pem"), tool_cert);
}

TEST(SplitCertificateHosts, NamesAndAddresses) {
  auto hosts = SplitCertificateHosts({" [::1] ", "Example.COM", "example.com", "", " 127.0.0.1",
                                      "[2001:DB8::1]", "bücher.de"})
                   .value();
  EXPECT_EQ(hosts.names, (std::vector<std::string>{"example.com", "xn--bcher-kva.de"}));
  EXPECT_EQ(hosts.addresses, (std::vector<std::string>{"::1", "127.0.0.1", "2001:db8::1"}));

  auto bad = SplitCertificateHosts({"ok.test", " bad host! "});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "security: invalid certificate host \"bad host!\"");

  auto blank = SplitCertificateHosts({" ", ""}).value();
  EXPECT_TRUE(blank.names.empty());
  EXPECT_TRUE(blank.addresses.empty());
}

TEST_F(CertificateTest, BlankHostsGiveNoAltNames) {
  auto files = GenerateSelfSigned({" "}, dir);
  ASSERT_TRUE(files) << ErrorText(files);
  std::string text = Text();
  EXPECT_NE(text.find("Subject: CN = Dovrik, O = Dovrik\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Subject Alternative Name"), std::string::npos);
  EXPECT_EQ(ErrorText(GenerateSelfSigned({}, "")), "security: empty certificate directory");
}

TEST(CertFingerprint, StableForm) {
  EXPECT_EQ(CertFingerprint("abc"), CertFingerprint("abc"));
  EXPECT_EQ(CertFingerprint("abc").substr(0, 11), "BA:78:16:BF");
}

}  // namespace
}  // namespace dovrik::security
