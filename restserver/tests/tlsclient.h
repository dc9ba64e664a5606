// A test client over TCP or TLS for the REST server's tests.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <sys/socket.h>

#include "resttest.h"

namespace rechnova::rest::test {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A client over TCP or TLS with blocking calls and a bound on each wait.
class Client {
public:
    Client(int port, net::ssl::context* tls, const std::string& from = "127.0.0.1") : m_socket(m_io) {
        m_socket.open(tcp::v4());
        m_socket.bind(tcp::endpoint(net::ip::make_address(from), 0));
        boost::system::error_code error;
        m_socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), error);
        if (error) return;
        timeval wait{20, 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (tls) {
            m_tls.emplace(m_socket, *tls);
            m_tls->handshake(net::ssl::stream_base::client, error);
            if (error) return;
        }
        m_connected = true;
    }
    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        boost::system::error_code error;
        if (m_tls) net::write(*m_tls, net::buffer(bytes), error);
        else net::write(m_socket, net::buffer(bytes), error);
        return !error;
    }
    // What arrives until the peer closes; `seconds` without data count as still open.
    std::string ReadToEnd(int seconds, bool* closed) {
        timeval wait{seconds, 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string text;
        char buffer[16384];
        for (;;) {
            boost::system::error_code error;
            const size_t n = m_tls ? m_tls->read_some(net::buffer(buffer), error) : m_socket.read_some(net::buffer(buffer), error);
            text.append(buffer, n);
            if (error) {
                *closed = error != net::error::would_block && error != net::error::try_again;
                return text;
            }
        }
    }
    // One reply by its Content-Length.
    std::string Reply() {
        std::string text;
        char buffer[16384];
        for (;;) {
            const size_t end = text.find("\r\n\r\n");
            const size_t length = text.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end &&
                text.size() >= end + 4 + std::stoul(text.substr(length + 16)))
                return text;
            boost::system::error_code error;
            const size_t n = m_tls ? m_tls->read_some(net::buffer(buffer), error) : m_socket.read_some(net::buffer(buffer), error);
            text.append(buffer, n);
            if (error) return text;
        }
    }

private:
    net::io_context m_io;
    tcp::socket m_socket;
    std::optional<net::ssl::stream<tcp::socket&>> m_tls;
    bool m_connected = false;
};

// A self-signed certificate and its key for 127.0.0.1, made with openssl in
// `folder`; false (with openssl's output in *failure) when it could not be made.
inline bool MakeCertificate(const std::string& folder, std::string* certificate, std::string* key,
                            std::string* failure) {
    *key = folder + "/key.pem";
    *certificate = folder + "/cert.pem";
    const ShellOutcome made = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                                    ShellQuote(*key) + " -out " + ShellQuote(*certificate));
    *failure = made.output;
    return made.status == 0;
}

// A TLS context of a client that takes any certificate (the tests' own are self-signed).
inline net::ssl::context AnyCertificate() {
    net::ssl::context context(net::ssl::context::tls_client);
    context.set_verify_mode(net::ssl::verify_none);
    return context;
}

}  // namespace rechnova::rest::test
