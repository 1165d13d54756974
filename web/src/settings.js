/**
 * Where the two links under the landing page's and the intro's form point. The build (web/build.mjs) fills
 * `code` with the git remote's URL when it can read one.
 */
export const links = {
  /** "dazevo api's": the protocol's documentation; until that has a public site, the example API's home page. */
  dazevo: '/1/example/',
  /** "zedorazed code": the program's source repository; without a known one, the landing page itself. */
  code: typeof ZZ_CODE_URL === 'string' ? ZZ_CODE_URL : '/',
  /** The documentation format's web site, under the docs view's navigation (shown as its host name). */
  format: '/1/example/',
};
