// A test fixture that opens a job log in a fresh folder and puts the job state back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "config/settings.h"
#include "driver/job_state.h"
#include "log/job_log.h"
#include "tests/e2e_util.h"

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_job_state();
    init_log_at((dir_.path() + "/tpfdXXXXXX").c_str(), (dir_.path() + "/fallback").c_str());
    set_job_start(time(nullptr));
  }
  void TearDown() override {
    log_close();
    reset_job_state();
  }
  // Everything written to the log so far.
  std::string log_text() {
    log_flush();
    return read_file(job_log.path);
  }
  TempDir dir_;
};
