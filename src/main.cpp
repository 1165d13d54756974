// zedorazed: serves the documentation app and the example API on the public listener, and
// metrics, build information and profiling on the admin listener, through the library's entry
// point. Its pages and the example API's documentation come from the archive appended to the
// executable, or from the directory "assets" without one.
#include "base/build.h"
#include "debug/pprof.h"  // not debug/debug.h: libstdc++ has a header of that name
#include "example/example.h"
#include "zedorazed/zedorazed.h"

int main(int argc, char** argv) {
  debug::SampleHeapByDefault(argv);
  zedorazed::ServeOpts opts;
  opts.Name = "zedorazed";
  opts.Version = build::kVersion;
  opts.Path = "/1/example/";
  opts.Addr = "localhost:8080";
  opts.AdminAddr = "localhost:8081";
  opts.BaseURL = "http://localhost:8080";
  opts.OpenApp = false;
  opts.Handler.FooterLinks = {
      {"zedorazed dazevo code", "/1/example/"}, {"dazevo api's", "/1/example/"}, {"zedorazed code", "/"}};
  opts.CommitHash = build::kCommitHash;
  opts.Tag = build::kTag;
  opts.Branch = build::kBranch;
  opts.AssetDir = "assets";
  opts.DocsEntry = "/example.json";
  return zedorazed::Serve(argc, argv, example::Example{}, opts);
}
