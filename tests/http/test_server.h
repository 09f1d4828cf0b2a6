// The HTTP server in-process on a free loopback port, serving the test
// backend (tests/backends/test_backend.cpp) from a temporary package
// directory; stopped again after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http/server.h"
#include "install_root.h"
#include "startup/package.h"

namespace tamsel::test {

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_.write_standard_config(1);
    root_.add_backend(test_backend("test_backend"));
    dir_ = root_.server_dir();
    host_.struct_size = sizeof host_;
    host_.package_dir = tamsel_str{dir_.data(), dir_.size()};
    std::string err;
    ASSERT_TRUE(load_backend_app(dir_, &host_, &app_, &err)) << err;
    config_.app = app_.app;
    config_.app_state = app_.state;
  }
  void TearDown() override {
    if (server_ != nullptr) http_server_stop(server_);
  }
  // Starts the server with config_; returns its port (0 on failure).
  uint16_t start() {
    std::string err;
    server_ = http_server_start(config_, &err);
    EXPECT_NE(server_, nullptr) << err;
    return server_ == nullptr ? 0 : http_server_port(server_);
  }

  install_root root_;
  std::string dir_;
  tamsel_host host_{};
  loaded_app app_;
  http_server_config config_;
  http_server* server_ = nullptr;
};

}  // namespace tamsel::test
