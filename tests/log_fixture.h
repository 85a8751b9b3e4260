// A test fixture that opens a job log in a fresh folder and puts the job state back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "config/jobstate.h"
#include "log/unixlog.h"
#include "tests/e2e_util.h"

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_job_state();
    init_log_at((dir_.path() + "/tpfdXXXXXX").c_str(), (dir_.path() + "/fallback").c_str());
    timestamp = time(nullptr);
  }
  void TearDown() override {
    log_close();
    reset_job_state();
  }
  // Everything written to the log so far.
  std::string log_text() {
    log_flush();
    return read_file(logname);
  }
  TempDir dir_;
};
