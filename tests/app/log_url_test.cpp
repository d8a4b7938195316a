/*
 * Checks url_for_log against a table of inputs and expected log forms. Each query parameter named
 * api_key, percent-encoded or not, is removed with its separator. Everything else is kept as
 * given: other parameters, the fragment, names that merely contain api_key, other cases, and empty
 * parameters.
 */
#include "app/log_url.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(UrlForLog, RemovesEveryApiKeyParameterAndKeepsTheRestAsGiven) {
    struct Case {
        const char* url;
        const char* logged;
    };
    // Once removal leaves no parameters the '?' goes too, but a '?' that never had one stays. Text
    // that is not a URL is still scanned after its '?'.
    const Case cases[] = {
        {"wss://relay.example/api/ws/l2", "wss://relay.example/api/ws/l2"},
        {"wss://relay.example/api/ws/l2?api_key=s3cr3t", "wss://relay.example/api/ws/l2"},
        {"ws://h/l2?depth=5&api_key=s3cr3t", "ws://h/l2?depth=5"},
        {"ws://h/l2?api_key=s3cr3t&depth=5", "ws://h/l2?depth=5"},
        {"ws://h/l2?a=1&api_key=x&b=%20two&api_key=y", "ws://h/l2?a=1&b=%20two"},
        {"ws://h/l2?api_key", "ws://h/l2"},
        {"ws://h/l2?api_key=", "ws://h/l2"},
        {"ws://h/l2?api%5Fkey=s3cr3t&x=1", "ws://h/l2?x=1"},  // encoded name, same parameter
        {"ws://h/l2?api_key=s3cr3t#part", "ws://h/l2#part"},
        {"ws://h/l2?x=1#api_key=frag", "ws://h/l2?x=1#api_key=frag"},  // a fragment is no query
        {"ws://h/l2?api_keys=1&my_api_key=2", "ws://h/l2?api_keys=1&my_api_key=2"},
        {"ws://h/l2?API_KEY=1", "ws://h/l2?API_KEY=1"},
        {"ws://h/l2?", "ws://h/l2?"},
        {"ws://h/l2?&x=1", "ws://h/l2?&x=1"},
        {"quic://relay.example:4433?api_key=k", "quic://relay.example:4433"},
        {"not a url ?api_key=k&z", "not a url ?z"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
}

}  // namespace
}  // namespace tarnwick
