// Set by the build (web/build.mjs): the address of the program's source repository.
declare const ZZ_CODE_URL: string | undefined;
