// The call of a function with given parameters as text to paste elsewhere: a curl command line, a fetch
// call, a call through the API's client script, a Python program (standard library only) and a Go program.
// Each sends exactly the body and the headers that the console sends.
import { callHeaders } from './headers.js';

/** The headers of a call without extra rows. */
const plainHeaders = () => callHeaders([]);

/**
 * A word for a POSIX shell: in single quotes, each single quote written as '\''.
 * @param {string} s
 */
export function shellQuote(s) {
  return "'" + s.replace(/'/g, "'\\''") + "'";
}

/**
 * The body of a call, compact, as the console sends it.
 * @param {any[]} params
 */
export function callBody(params) {
  return JSON.stringify({ params });
}

/**
 * A curl command line that POSTs the body to the URL with the headers.
 * @param {string} url
 * @param {string} body
 * @param {[string, string][]} [headers] all headers of the call
 */
export function curlText(url, body, headers = plainHeaders()) {
  return [
    'curl -sS -X POST',
    ...headers.map(([n, v]) => '-H ' + shellQuote(n + ': ' + v)),
    '--data-binary ' + shellQuote(body),
    shellQuote(url),
  ].join(' ');
}

/**
 * A fetch call that POSTs the body to the URL with the headers and logs the answer.
 * @param {string} url
 * @param {string} body
 * @param {[string, string][]} [headers] all headers of the call
 */
export function fetchText(url, body, headers = plainHeaders()) {
  return (
    'fetch(' + JSON.stringify(url) + ', {\n' +
    '\tmethod: "POST",\n' +
    '\theaders: { ' + headers.map(([n, v]) => JSON.stringify(n) + ': ' + JSON.stringify(v)).join(', ') + ' },\n' +
    '\tbody: ' + JSON.stringify(body) + ',\n' +
    '})\n' +
    '\t.then((resp) => resp.json())\n' +
    '\t.then((answer) => console.log(answer));\n'
  );
}

/**
 * A call through the client script's object, for a page that loaded the API's dazevo.js. The client script
 * sets no headers but its own, so extra headers come with a wrapper of the page's XMLHttpRequest that adds
 * them to every request the page sends.
 * @param {string} id the descriptor's id: the client script's global
 * @param {string} name the function's name
 * @param {any[]} params
 * @param {[string, string][]} [extra] the headers besides the console's own
 */
export function clientText(id, name, params, extra = []) {
  const wrapper =
    extra.length === 0
      ? ''
      : '// The client script sends only its own headers: add these to every request of this page.\n' +
        '(function(send) {\n' +
        '\tXMLHttpRequest.prototype.send = function(body) {\n' +
        extra.map(([n, v]) => '\t\tthis.setRequestHeader(' + JSON.stringify(n) + ', ' + JSON.stringify(v) + ');\n').join('') +
        '\t\treturn send.call(this, body);\n' +
        '\t};\n' +
        '})(XMLHttpRequest.prototype.send);\n';
  return (
    wrapper +
    id + '.' + name + '(' + params.map((p) => JSON.stringify(p)).join(', ') + ')\n' +
    '.then(function(result) {\n' +
    '\tconsole.log("success", result);\n' +
    '}, function(err) {\n' +
    '\tconsole.log("error", err);\n' +
    '});\n'
  );
}

/**
 * Escapes the code points of a text for a string literal in double quotes: backslash and quote, the usual
 * control characters by letter, every other character outside printable ASCII by its code point, as
 * \uXXXX or, above U+FFFF, \UXXXXXXXX (the form Python and Go share).
 * @param {string} s
 */
function quoteCodePoints(s) {
  let out = '"';
  for (const ch of s) {
    const c = /** @type {number} */ (ch.codePointAt(0));
    if (ch === '\\' || ch === '"') out += '\\' + ch;
    else if (ch === '\n') out += '\\n';
    else if (ch === '\r') out += '\\r';
    else if (ch === '\t') out += '\\t';
    else if (c >= 0x20 && c < 0x7f) out += ch;
    else if (c <= 0xffff) out += '\\u' + c.toString(16).padStart(4, '0');
    else out += '\\U' + c.toString(16).padStart(8, '0');
  }
  return out + '"';
}

/**
 * A string literal of Python 3.
 * @param {string} s
 */
export function pyString(s) {
  return quoteCodePoints(s);
}

/**
 * An interpreted string literal of Go. Go has no escape for a lone surrogate, which a well-formed text
 * does not hold; one becomes U+FFFD.
 * @param {string} s
 */
export function goString(s) {
  return quoteCodePoints(s.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd'));
}

/**
 * A Python 3 program, standard library only, that POSTs the body to the URL with the headers and prints the
 * answer's text.
 * @param {string} url
 * @param {string} body
 * @param {[string, string][]} [headers] all headers of the call
 */
export function pythonText(url, body, headers = plainHeaders()) {
  return (
    'import urllib.request\n' +
    '\n' +
    'request = urllib.request.Request(\n' +
    '    ' + pyString(url) + ',\n' +
    '    data=' + pyString(body) + '.encode("utf-8"),\n' +
    '    headers={\n' +
    headers.map(([n, v]) => '        ' + pyString(n) + ': ' + pyString(v) + ',\n').join('') +
    '    },\n' +
    '    method="POST",\n' +
    ')\n' +
    'with urllib.request.urlopen(request) as response:\n' +
    '    print(response.read().decode("utf-8"))\n'
  );
}

/**
 * A Go program (net/http) that POSTs the body to the URL with the headers and prints the answer's text.
 * @param {string} url
 * @param {string} body
 * @param {[string, string][]} [headers] all headers of the call
 */
export function goText(url, body, headers = plainHeaders()) {
  return (
    'package main\n' +
    '\n' +
    'import (\n' +
    '\t"fmt"\n' +
    '\t"io"\n' +
    '\t"net/http"\n' +
    '\t"strings"\n' +
    ')\n' +
    '\n' +
    'func main() {\n' +
    '\treq, err := http.NewRequest("POST", ' + goString(url) + ', strings.NewReader(' + goString(body) + '))\n' +
    '\tif err != nil {\n' +
    '\t\tpanic(err)\n' +
    '\t}\n' +
    headers.map(([n, v]) => '\treq.Header.Set(' + goString(n) + ', ' + goString(v) + ')\n').join('') +
    '\tresp, err := http.DefaultClient.Do(req)\n' +
    '\tif err != nil {\n' +
    '\t\tpanic(err)\n' +
    '\t}\n' +
    '\tdefer resp.Body.Close()\n' +
    '\tanswer, err := io.ReadAll(resp.Body)\n' +
    '\tif err != nil {\n' +
    '\t\tpanic(err)\n' +
    '\t}\n' +
    '\tfmt.Println(string(answer))\n' +
    '}\n'
  );
}
