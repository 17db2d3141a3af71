#pragma once
// Self-signed certificates for the unit tests, made by the openssl command
// line in a temporary folder that lives as long as the object.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace opcua::testing {

class TestCertificates {
public:
    TestCertificates() {
        char pattern[] = "/tmp/opcua-certs-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        dir = made ? made : "";
    }
    ~TestCertificates() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // Makes <name>.der and <name>.key.der; an application certificate unless
    // `withKeyUsage` is false. False when openssl failed.
    bool make(const std::string& name, int bits = 2048, bool withKeyUsage = true) {
        std::string base = dir + "/" + name;
        std::string usage = withKeyUsage ? " -addext 'keyUsage=critical,digitalSignature,nonRepudiation,"
                                           "keyEncipherment,dataEncipherment'"
                                         : "";
        std::string command = "openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -days 30 -subj /CN=" +
                              name + " -addext subjectAltName=URI:urn:test:" + name + usage + " -keyout '" + base +
                              ".key' -out '" + base + ".pem' 2>/dev/null && openssl x509 -in '" + base +
                              ".pem' -outform DER -out '" + base + ".der' && openssl pkey -in '" + base +
                              ".key' -outform DER -out '" + base + ".key.der'";
        return !dir.empty() && std::system(command.c_str()) == 0;
    }

    std::string read(const std::string& file) const {
        std::ifstream in(dir + "/" + file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string dir;
};

}  // namespace opcua::testing
