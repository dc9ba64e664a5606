// The floor of a REST call: a bare synchronous Boost.Beast server that answers
// every request with the same JSON, keep-alive, one thread per connection, on a
// loopback port. rest_floor_bench starts it as a process of its own.
//
//   bare_beast_server <port> <json>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bare_beast_server <port> <json>\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::string json = argv[2];
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket = acceptor.accept();
        socket.set_option(tcp::no_delay(true));
        std::thread([socket = std::move(socket), &json]() mutable {
            beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> request;
                beast::error_code error;
                http::read(socket, buffer, request, error);
                if (error) break;
                http::response<http::string_body> response{http::status::ok, request.version()};
                response.set(http::field::content_type, "application/json");
                response.keep_alive(request.keep_alive());
                response.body() = json;
                response.prepare_payload();
                http::write(socket, response, error);
                if (error || !request.keep_alive()) break;
            }
        }).detach();
    }
}
