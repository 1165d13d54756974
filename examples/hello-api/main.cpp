#include <hello_docs.h>  // hello.json as `hello_docs`, carried in the program (zedorazed_embed in CMakeLists.txt)
#include <zedorazed/zedorazed.h>

struct Hello {  // a dazevo API of three functions: one that runs at once, one that fails, one that waits
  dazevo::Immediate<std::string> Greet(std::string name) { return {"Hello, " + name + "!"}; }
  dazevo::Failure Secret(dazevo::Context& ctx) {
    if (ctx.Header("Authorization") == "Bearer hello") return {};
    return dazevo::Error{"user:unauthorized", "send the header Authorization: Bearer hello"};
  }
  boost::asio::awaitable<bool> Wait(dazevo::Context& ctx, int32_t ms) {  // holds no thread while it waits
    co_return co_await dazevo::SleepFor(ctx, std::chrono::milliseconds(ms));
  }
};
BOOST_DESCRIBE_STRUCT(Hello, (), (Greet, Secret, Wait))
int main(int argc, char** argv) {  // serves it, its documentation app, metrics and profiling
  zedorazed::ServeOpts o{.Name = "hello", .Version = "1.0.0", .Path = "/1/hello/", .Docs = hello_docs};
  o.Addr = "localhost:8090", o.AdminAddr = "localhost:8091", o.BaseURL = "http://localhost:8090";
  return zedorazed::Serve(argc, argv, Hello{}, o);
}
