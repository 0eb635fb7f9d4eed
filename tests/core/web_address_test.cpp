#include "core/web_address.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

// What an address is taken for decides whether a private request may go
// there: only an address written out in full counts as encrypted or as this
// device; whatever an HTTP library or a browser would read as plain http to
// another machine never does.
TEST(WebAddress, OnlyAFullHttpsOrLoopbackHttpAddressStaysPrivate) {
  struct Case {
    const char* url;
    WebAddress kind;
  };
  const Case cases[] = {
      // Written out in full.
      {"https://modele.exemple/v1", WebAddress::kHttps},
      {"HTTPS://modele.exemple", WebAddress::kHttps},
      {"hTtPs://u:p@modele.exemple:8443/v1?k=1", WebAddress::kHttps},
      {"https://[2001:db8::1]:8443/v1", WebAddress::kHttps},
      {"http://127.0.0.1:8090/v1", WebAddress::kLoopbackHttp},
      {"HTTP://LOCALHOST:8090/v1", WebAddress::kLoopbackHttp},
      {"http://localhost", WebAddress::kLoopbackHttp},
      {"http://[::1]:9000/", WebAddress::kLoopbackHttp},
      {"http://[::1]", WebAddress::kLoopbackHttp},
      {"http://alice:s3cret@127.0.0.1:8090/v1", WebAddress::kLoopbackHttp},
      {"http://127.0.0.1:8090?x=@evil.exemple", WebAddress::kLoopbackHttp},
      // Plain http to another machine, however it is spelt.
      {"http://192.0.2.1:8090/v1", WebAddress::kClearHttp},
      {"HTTP://u:p@192.0.2.1:8090/v1", WebAddress::kClearHttp},
      {"http://127.0.0.2:8090/v1", WebAddress::kClearHttp},
      {"http://127.0.0.1.evil.exemple/", WebAddress::kClearHttp},
      {"http://localhost.evil.exemple/", WebAddress::kClearHttp},
      {"http://localhost@evil.exemple/", WebAddress::kClearHttp},
      {"http://127.0.0.1:8090@evil.exemple/", WebAddress::kClearHttp},
      {"http://127.0.0.1@x@evil.exemple/", WebAddress::kClearHttp},
      {"http://evil.exemple\\@127.0.0.1/", WebAddress::kClearHttp},
      {"http://127.0.0.1%2f@evil.exemple/", WebAddress::kClearHttp},
      {"http://127.0.0.1:80x/", WebAddress::kClearHttp},
      {"http://[::1].evil.exemple/", WebAddress::kClearHttp},
      {"http://[::ffff:127.0.0.1]/", WebAddress::kClearHttp},
      {"http://[::2]/", WebAddress::kClearHttp},
      {"http://", WebAddress::kClearHttp},
      // No scheme, or a scheme without "//": libraries guess plain http.
      {"127.0.0.2:8090/v1", WebAddress::kOther},
      {"127.0.0.1:8090/v1", WebAddress::kOther},
      {"localhost:8090/v1", WebAddress::kOther},
      {"modele.exemple/v1", WebAddress::kOther},
      {"http:/127.0.0.2:8090/v1", WebAddress::kOther},
      {"http:/127.0.0.1:8090/v1", WebAddress::kOther},
      {"http:127.0.0.1:8090/v1", WebAddress::kOther},
      {"https:/modele.exemple/v1", WebAddress::kOther},
      {"//127.0.0.1:8090/v1", WebAddress::kOther},
      {" http://127.0.0.1/", WebAddress::kOther},
      // Other schemes.
      {"https://", WebAddress::kOther},
      {"file:///etc/passwd", WebAddress::kOther},
      {"ftp://127.0.0.1/", WebAddress::kOther},
      {"javascript:alert(1)", WebAddress::kOther},
      {"", WebAddress::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web_address(c.url), c.kind) << c.url;
    EXPECT_EQ(stays_private(c.url), c.kind == WebAddress::kHttps || c.kind == WebAddress::kLoopbackHttp) << c.url;
  }
}

// A message names an address as the user wrote it, so that a refusal never
// names another spelling the rule would take; what may be secret is left
// out, wherever a reader would find it.
TEST(WebAddress, IsNamedAsGivenWithoutUserPasswordQueryOrFragment) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://127.1:8090/v1", "http://127.1:8090/v1"},
      {"HTTP://0x7f.1/v1", "HTTP://0x7f.1/v1"},
      {"http://u:p@192.0.2.1:8090/v1?key=k#f", "http://192.0.2.1:8090/v1"},
      {"http://u@x:p@192.0.2.1/a@b", "http://192.0.2.1/a@b"},
      {"http:/u:p@192.0.2.1/v1", "http:/192.0.2.1/v1"},
      {"http:///u:p@192.0.2.1/v1", "http:///192.0.2.1/v1"},
      {"u:p@192.0.2.1:8090/v1", "192.0.2.1:8090/v1"},
      {"//u:p@192.0.2.1/v1", "//192.0.2.1/v1"},
      {"http:u:p@192.0.2.1/v1", "192.0.2.1/v1"},
      {"http://evil\\@127.0.0.1/", "http://127.0.0.1/"},
      // A "?" or a "#" before the "@": a reader that looks for the "@" first
      // takes what comes before it for a user and a password.
      {"http://u:p?ss@192.0.2.1/v1", "http://192.0.2.1/v1"},
      {"http://u:p#ss@192.0.2.1:8090/v1?key=k", "http://192.0.2.1:8090/v1"},
      {"http://u?p@192.0.2.1", "http://192.0.2.1"},
      {"u:p?ss@192.0.2.1/v1", "192.0.2.1/v1"},
      {"http://127.0.0.1:8090?x=@evil.exemple", "http://evil.exemple"},
      {"http://192.0.2.1/v1?next=u:p@192.0.2.2", "http://192.0.2.1/v1"},
      {"file:///etc/chat", "file:///etc/chat"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(address_as_given(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace varnel::core
