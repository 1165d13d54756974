// The client script and the API home page: fixed texts of the program, filled per request.
#include <array>

#include "base/escape.h"
#include "dazevo/internal.h"

namespace dazevo::detail {
namespace {

// The client script. Its one placeholder is replaced by the descriptor's JSON text, which escapes
// "<", ">" and "&", so no value can end a script element early.
constexpr std::string_view dazevoJS = R"js((function() {
	'use strict';

	var dazevo = {};

	// A minimal promise-like object: a function that is its own "then".
	var thenable = function(executor) {
		var settled = false;
		var fulfilled = false;
		var result = null;
		var successes = [];
		var failures = [];

		var then = function(success, failure) {
			if (!settled) {
				if (success) {
					successes.push(success);
				}
				if (failure) {
					failures.push(failure);
				}
				return;
			}
			if (fulfilled) {
				if (success) {
					success(result);
				}
			} else if (failure) {
				failure(result);
			}
		};
		then.then = then;

		var makeSettle = function(isFulfilled) {
			return function(value) {
				if (settled) {
					return;
				}
				settled = true;
				fulfilled = isFulfilled;
				result = value;
				var queue = isFulfilled ? successes : failures;
				for (var i = 0; i < queue.length; i++) {
					queue[i](value);
				}
				successes = [];
				failures = [];
			};
		};
		var resolve = makeSettle(true);
		var reject = makeSettle(false);

		try {
			executor(resolve, reject);
		} catch (e) {
			reject(e);
		}
		return then;
	};

	var postJSON = function(url, param, success, failure) {
		var req = new XMLHttpRequest();
		req.open('POST', url, true);
		req.setRequestHeader('Content-Type', 'application/json');
		req.onload = function() {
			if (req.status >= 200 && req.status < 400) {
				var v;
				try {
					v = JSON.parse(req.responseText);
				} catch (e) {
					failure({code: 'dazevoBadResponse', message: 'invalid JSON in dazevo response'});
					return;
				}
				success(v);
			} else if (req.status === 404) {
				failure({code: 'dazevoBadFunction', message: 'function does not exist'});
			} else {
				failure({code: 'dazevoHttpError', message: 'error calling function, HTTP status: ' + req.status});
			}
		};
		req.onerror = function() {
			failure({code: 'dazevoClientError', message: 'connection failed'});
		};
		req.send(JSON.stringify(param));
	};

	var makeFunction = function(api, name) {
		return function() {
			var params = Array.prototype.slice.call(arguments, 0);
			var t = thenable(function(resolve, reject) {
				postJSON(api._dazevo.baseurl + name, {params: params}, function(response) {
					if (response && response.error) {
						reject(response.error);
					} else if (response && Object.prototype.hasOwnProperty.call(response, 'result')) {
						resolve(response.result);
					} else {
						reject({code: 'dazevoBadResponse', message: "invalid dazevo response object, missing 'result'"});
					}
				}, reject);
			});
			return api._wrapThenable(t);
		};
	};

	dazevo.init = function(_dazevo) {
		var api = {};
		api._dazevo = _dazevo;
		api._wrapThenable = function(thenable) {
			return thenable;
		};
		api._call = function(name) {
			var params = Array.prototype.slice.call(arguments, 1);
			var fn = Object.prototype.hasOwnProperty.call(api, name) && _dazevo.functions.indexOf(name) >= 0 ? api[name] : makeFunction(api, name);
			return fn.apply(null, params);
		};
		for (var i = 0; i < _dazevo.functions.length; i++) {
			var name = _dazevo.functions[i];
			api[name] = makeFunction(api, name);
		}
		return api;
	};

	var _dazevo = {{.dazevoJSON}};
	window[_dazevo.id] = dazevo.init(_dazevo);
})();
)js";

// Must match the marker in the script byte for byte. FillScript searches for this text, and a
// difference would leave the marker in the output, where it is not valid JavaScript.
constexpr std::string_view placeholder = "{{.dazevoJSON}}";

// The home page in pieces; the fields go between them.
constexpr std::array<std::string_view, 7> htmlTemplate = {
    R"html(<!doctype html>
<html>
	<head>
		<meta charset="utf-8" />
		<title>)html",
    // title
    R"html(</title>
		<style>
body { font-family: "Helvetica Neue", Helvetica, Arial, sans-serif; line-height: 1.4; font-size: 16px; color: #333; }
a { color: #327CCB; }
.code { padding: 2px 4px; font-size: 90%; color: #c7254e; background-color: #f9f2f4; border-radius: 4px; }
		</style>
	</head>
	<body>
		<div style="margin: 1em auto; max-width: 45em">
			<h1>)html",
    // title
    R"html( <span style="font-weight: normal; font-size: 0.7em">- version )html",
    // version
    R"html(</span></h1>
			<p>This is the base URL for )html",
    // title
    R"html(. The API has been loaded on this page, under variable <span class="code">)html",
    // id
    R"html(</span>. So open your browser's developer console and start calling functions!</p>
			<p>You can also the <a href=")html",
    // docURL, then the rest
    R"html(">read documentation</a> for this API.</p>
)html",
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Prepares a link target for an href or src attribute: a scheme other than http, https or mailto
// turns the whole link into "#", and bytes that may not stand raw in a URL are percent-encoded.
// The result is not HTML-escaped, as "&" passes through, so FillPage still puts it through
// HTMLEscape.
std::string safeURL(std::string_view url) {
  // A scheme is the text before the first ":" when no "/", "?" or "#" comes earlier.
  auto colon = url.find(':');
  // In "a/b:c" the slash comes before the colon, so this is a relative path without a scheme. When
  // none of the three characters occurs, find_first_of gives npos, which is greater than any
  // position, and the text before the colon counts as a scheme.
  if (colon != std::string_view::npos && colon < url.find_first_of("/?#")) {
    std::string scheme;
    // Lowers ASCII letters only, so "HTTP" matches "http" whatever the locale. Other bytes, a
    // leading space included, stay in the scheme and make it fail the comparison.
    for (char c : url.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#";
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); i++) {
    // Unsigned, so that bytes from 0x80 up fail the c < 0x7f test and c >> 4 gives an index from 0
    // to 15. A negative char would index outside hex.
    auto c = static_cast<unsigned char>(url[i]);
    bool keep = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
                c != '{' && c != '|' && c != '}' && c != '\'';
    // An escape that is already there is kept, so "%20" is not encoded twice. In "100%" no two hex
    // digits follow and the result is "100%25". The size test comes first and keeps both
    // look-aheads inside url.
    if (c == '%') keep = i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lays the seven template pieces around six insertions: title, title, version, title, id and
// docURL, in that order. A change to the number or order of the pieces must be matched here. Text
// fields go through HTMLEscape; URLs go through safeURL first, so that the browser, undoing the
// HTML escape, gets back exactly what safeURL returned.
std::string FillPage(const PageFields& f) {
  std::string title = base::HTMLEscape(f.title);
  std::string out;
  out.reserve(2048);
  out += htmlTemplate[0];
  out += title;
  out += htmlTemplate[1];
  out += title;
  out += htmlTemplate[2];
  out += base::HTMLEscape(f.version);
  out += htmlTemplate[3];
  out += title;
  out += htmlTemplate[4];
  out += base::HTMLEscape(f.id);
  out += htmlTemplate[5];
  out += base::HTMLEscape(safeURL(f.docURL));
  out += htmlTemplate[6];
  // Without footer links the whole paragraph is left out, not written empty.
  if (!f.footer.empty()) {
    out += "\t\t\t<p style=\"text-align: center; font-size: smaller; margin-top: 8ex\">";
    for (size_t i = 0; i < f.footer.size(); i++) {
      // The separator goes before each link but the first, so none trails at the end.
      if (i > 0) out += " | ";
      out += "<a href=\"";
      out += base::HTMLEscape(safeURL(f.footer[i].URL));
      out += "\">";
      // Element text, where quotes need no escape: "dazevo api's" stays as it is.
      for (char c : f.footer[i].Text) {
        switch (c) {
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          // A null character cannot stand in HTML text, so U+FFFD takes its place, written as its
          // three UTF-8 bytes.
          case '\0': out += "\xEF\xBF\xBD"; break;
          default: out += c;
        }
      }
      out += "</a>";
    }
    out += "</p>\n";
  }
  // The script is referred to by URL instead of being written inline, so no descriptor JSON enters
  // this page.
  out += "\t\t</div>\n\t\t<script src=\"";
  out += base::HTMLEscape(safeURL(f.jsURL));
  out += "\"></script>\n\t</body>\n</html>\n";
  return out;
}

// Copies the script and puts descriptorJSON wherever the placeholder stands. The search runs over
// the fixed script only, so a descriptor that happens to contain the placeholder's text is not
// expanded again. The JSON goes in unchanged, so it must arrive as a complete value that can stand
// as a JavaScript expression.
std::string FillScript(std::string_view descriptorJSON) {
  std::string out;
  // Slightly more than needed, since the placeholder's own length is counted too. With one
  // placeholder the text never has to grow again.
  out.reserve(dazevoJS.size() + descriptorJSON.size());
  size_t pos = 0;
  while (true) {
    size_t at = dazevoJS.find(placeholder, pos);
    if (at == std::string_view::npos) break;
    out.append(dazevoJS.substr(pos, at - pos));
    out.append(descriptorJSON);
    // Goes on behind the placeholder; staying at its start would find the same one forever.
    pos = at + placeholder.size();
  }
  // The tail after the last placeholder, or the entire script if there were none.
  out.append(dazevoJS.substr(pos));
  return out;
}

}  // namespace dazevo::detail
