// The call of a function with given parameters as text to paste elsewhere: a curl command line, a fetch
// call, and a call through the API's client script. Each sends exactly the body that the console sends.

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
 * A curl command line that POSTs the body to the URL with the console's headers.
 * @param {string} url
 * @param {string} body
 */
export function curlText(url, body) {
  return [
    'curl -sS -X POST',
    "-H 'Accept: application/json'",
    "-H 'Content-Type: application/json'",
    '--data-binary ' + shellQuote(body),
    shellQuote(url),
  ].join(' ');
}

/**
 * A fetch call that POSTs the body to the URL and logs the answer.
 * @param {string} url
 * @param {string} body
 */
export function fetchText(url, body) {
  return (
    'fetch(' + JSON.stringify(url) + ', {\n' +
    '\tmethod: "POST",\n' +
    '\theaders: { "Accept": "application/json", "Content-Type": "application/json" },\n' +
    '\tbody: ' + JSON.stringify(body) + ',\n' +
    '})\n' +
    '\t.then((resp) => resp.json())\n' +
    '\t.then((answer) => console.log(answer));\n'
  );
}

/**
 * A call through the client script's object, for a page that loaded the API's dazevo.js.
 * @param {string} id the descriptor's id: the client script's global
 * @param {string} name the function's name
 * @param {any[]} params
 */
export function clientText(id, name, params) {
  return (
    id + '.' + name + '(' + params.map((p) => JSON.stringify(p)).join(', ') + ')\n' +
    '.then(function(result) {\n' +
    '\tconsole.log("success", result);\n' +
    '}, function(err) {\n' +
    '\tconsole.log("error", err);\n' +
    '});\n'
  );
}
