#include <gtest/gtest.h>
#include <stdlib.h>

#include "orvanta_fixture.hpp"
#include "support/child.hpp"
#include "tarvex/morvane/exceptions.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;
using morvane::BringUp;
using morvane::bases::with_context;

using ManagerContext = OrvantaTest;

TEST_F(ManagerContext, BringsATopologyUpAndDownThroughTheWorker) {
  auto bringup = manager(Kwargs{{"logical_testbed_file", logical_testbed()}, {"marker_dir", dir_.path().string()}});
  Value testbed;
  pid_t worker_pid = 0;
  with_context(*bringup, [&](TestableBringUp& b) {
    testbed = b.topology_config();
    worker_pid = b.link()._svr_process->pid();
    EXPECT_EQ(b.logical_devices(), Value::list({"R1"}));
    EXPECT_TRUE(b.topology_name().str().starts_with("test_orvanta_"));
    EXPECT_EQ(b.output_clean_config(), Value(Map{}));  // an empty mapping comes back as one
  });
  EXPECT_EQ(testbed["devices"]["act-R1"]["alias"], Value("R1"));
  EXPECT_EQ(marks("launched"), 1);
  EXPECT_EQ(marks("torn_down"), 1);
  EXPECT_FALSE(bringup->link()._isserverstarted);
  EXPECT_NE(::kill(worker_pid, 0), 0);
  EXPECT_EQ(bringup->topology_config(), Value());  // the worker is gone
}

TEST_F(ManagerContext, AWorkerFailureReachesTheUserWithItsTypeAndText) {
  auto bringup = manager(Kwargs{{"logical_testbed_file", logical_testbed()},
                                {"marker_dir", dir_.path().string()},
                                {"fail_launch", "backend exploded"}});
  bool body_ran = false;
  const std::exception_ptr error = raised([&] { with_context(*bringup, [&](BringUp&) { body_ran = true; }); });
  EXPECT_FALSE(body_ran);
  ASSERT_TRUE(is_instance<ValueError>(error)) << format_exception(error);
  EXPECT_NE(exception_str(error).find("backend exploded"), std::string::npos);
  EXPECT_TRUE(is_instance<xmlrpc::Fault>(as_error(error)->cause()));
  EXPECT_EQ(marks("torn_down"), 1);                        // the worker tore the failed launch down
  EXPECT_EQ(bringup->link()._svr_process->wait(10.0), 0);  // and its subprocess ended
}

TEST_F(ManagerContext, MemoisedPropertiesAskOncePerManager) {
  auto first = manager(Kwargs{{"logical_testbed_file", logical_testbed()}});
  auto second = manager({});
  morvane::orvanta::logger().set_level(log::DEBUG);
  log::LogCapture capture;
  EXPECT_EQ(first->interactive(), Value());  // before the context: none, and memoised
  with_context(*first, [&](TestableBringUp& b) {
    EXPECT_EQ(b.interactive(), Value());
    EXPECT_EQ(b.help(), Value(false));
    EXPECT_EQ(b.help(), Value(false));
    EXPECT_EQ(capture.count("Retrieving help mode from bringup worker..."), 1u);
    EXPECT_EQ(second->help(), Value());  // another manager takes the memo entry
    EXPECT_EQ(b.help(), Value(false));
    EXPECT_EQ(capture.count("Retrieving help mode from bringup worker..."), 2u);
    b.interactive(true);  // set on the worker; the memoised read stays
    EXPECT_EQ(b.interactive(), Value());
  });
}

// A Control-C during a read of the worker's state (the report's, say) is
// not passed on to the worker, which would stop serving and tear down under
// the reader; it waits for the next wait, which takes it.
TEST_F(ManagerContext, ASignalDuringAReadWaitsForTheNextWaitAndTheWorkerKeepsServing) {
  signals::capture({SIGINT});
  auto bringup = manager(Kwargs{
      {"logical_testbed_file", logical_testbed()}, {"marker_dir", dir_.path().string()}, {"read_sleep_ms", 400}});
  bringup->enter();
  std::thread sender([] {
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGINT);
  });
  Value testbed;
  const std::exception_ptr error = raised([&] { testbed = bringup->topology_config(); });
  sender.join();
  EXPECT_FALSE(error) << format_exception(error);
  EXPECT_EQ(testbed["devices"]["act-R1"]["alias"], Value("R1"));
  EXPECT_EQ(marks("torn_down"), 0);
  EXPECT_TRUE(bringup->link()._svr_process->is_alive());
  EXPECT_EQ(signals::take_pending(), SIGINT);
  bringup->exit(nullptr);
  EXPECT_EQ(marks("torn_down"), 1);
  signals::release(SIGINT);
}

TEST_F(ManagerContext, HelpOnTheCommandLineShowsBothOptionSetsAndLaunchesNothing) {
  ScopedCommandLine cli({"bringup", "-h"});
  auto bringup = manager(Kwargs{{"logical_testbed_file", logical_testbed()}, {"marker_dir", dir_.path().string()}});
  morvane::orvanta::timing().settling_time_sec = 30;  // help mode must not wait
  const auto start = std::chrono::steady_clock::now();
  with_context(*bringup, [&](TestableBringUp& b) {
    EXPECT_EQ(b.help(), Value(true));
    const Value usage = b.cli_usage_details();
    ASSERT_EQ(usage.size(), 6u);
    EXPECT_TRUE(usage.at(2).str().starts_with("[-orchestrator ORCHESTRATOR]"));  // the manager's first
    EXPECT_TRUE(usage.at(5).str().starts_with("[-testbed_file TESTBED_FILE]"));
    EXPECT_EQ(b.cli_help_details().size(), 2u);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(marks("launched"), 0);
  EXPECT_EQ(marks("torn_down"), 0);
}

TEST_F(ManagerContext, ARefusedConnectionOnExitIsExpected) {
  auto bringup = manager(Kwargs{{"logical_testbed_file", logical_testbed()}});
  morvane::orvanta::logger().set_level(log::DEBUG);
  log::LogCapture capture;
  bringup->enter();
  EXPECT_EQ(bringup->help(), Value(false));  // read (and memoised) while the worker serves
  EXPECT_EQ(bringup->interactive(), Value(false));
  // The worker no longer accepts connections (as after it has shut its
  // server down): the teardown command is refused.
  bringup->link().bringup_worker = std::make_unique<xmlrpc::ServerProxy>("http://127.0.0.1:1");
  EXPECT_FALSE(bringup->exit(nullptr));
  EXPECT_TRUE(capture.contains(log::DEBUG, "Reconnect attempt has been refused as expected."));
  EXPECT_FALSE(bringup->link()._svr_process->is_alive());  // terminated all the same
}

TEST_F(ManagerContext, AnErrorInTheBodyStillTearsDownThenPropagates) {
  auto bringup = manager(Kwargs{{"logical_testbed_file", logical_testbed()}, {"marker_dir", dir_.path().string()}});
  EXPECT_TRUE(is_instance<KeyError>(raised([&] { with_context(*bringup, [](BringUp&) { throw KeyError("'x'"); }); })));
  EXPECT_EQ(marks("torn_down"), 1);
  EXPECT_FALSE(bringup->link()._svr_process->is_alive());
}

TEST_F(ManagerContext, TheTokenNeverReachesALog) {
  ::setenv(morvane::orvanta::kRpcTokenVariable, "s3cret-t0ken-for-this-test", 1);
  TempDir logs;
  log::managed_handlers().tasklog.log_dir = logs.path();
  morvane::orvanta::logger().set_level(log::DEBUG);
  morvane::bases::logger().set_level(log::DEBUG);
  log::LogCapture capture;
  auto bringup =
      manager(Kwargs{{"logical_testbed_file", logical_testbed()}, {"taskid", "T7"}, {"bringup_log_level", "debug"}});
  with_context(*bringup, [](BringUp& b) { b.topology_config(); });
  ::unsetenv(morvane::orvanta::kRpcTokenVariable);
  log::managed_handlers().tasklog.log_dir.clear();
  EXPECT_EQ(bringup->link().token, "s3cret-t0ken-for-this-test");
  for (const log::Record& record : capture.records()) EXPECT_EQ(record.text.find("s3cret"), std::string::npos);
  std::ifstream in(logs.file("BringUp_T7.log"));
  std::stringstream worker_log;
  worker_log << in.rdbuf();
  EXPECT_FALSE(worker_log.str().empty());
  EXPECT_EQ(worker_log.str().find("s3cret"), std::string::npos);
}

// The user's process dies without a chance to tear down: the orphaned
// worker is told by the kernel and tears the topology down itself.
TEST_F(ManagerContext, KillingTheManagerTearsDownInTheOrphanedWorker) {
  const std::string logical = logical_testbed();
  const std::string marker_dir = dir_.path().string();
  run_in_child(
      [&](int ready_fd) -> std::string {
        auto bringup = manager(Kwargs{{"logical_testbed_file", logical}, {"marker_dir", marker_dir}});
        bringup->enter();
        const char byte = 'U';
        [[maybe_unused]] auto n = ::write(ready_fd, &byte, 1);
        for (;;) ::pause();
      },
      [](pid_t child, int ready_fd) {
        wait_ready(ready_fd);
        ::kill(child, SIGKILL);
      });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (marks("torn_down") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(marks("launched"), 1);
  EXPECT_EQ(marks("torn_down"), 1);
  std::ifstream in(dir_.file("launched"));
  pid_t worker = 0;
  in >> worker;
  while (::kill(worker, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(worker, 0), 0) << "the orphaned worker ended after its teardown";
}

// Python's standard XML-RPC client can talk to the worker server with the
// token as its password.
TEST_F(ManagerContext, PythonsXmlRpcClientTalksToTheWorkerServer) {
  const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (std::system((std::string(python) + " -c 'import xmlrpc.client' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  ::setenv(morvane::orvanta::kRpcTokenVariable, "py-token", 1);
  auto bringup = manager(Kwargs{{"logical_testbed_file", logical_testbed()}});
  with_context(*bringup, [&](TestableBringUp& b) {
    ::unsetenv(morvane::orvanta::kRpcTokenVariable);
    const std::string script = dir_.file("client.py");
    std::ofstream(script) << R"(import sys, xmlrpc.client
p = xmlrpc.client.ServerProxy("http://user:py-token@127.0.0.1:" + sys.argv[1], allow_none=True)
methods = p.system.listMethods()
assert "system.listMethods" in methods, methods
tb = p.testbed_config()
assert tb["devices"]["act-R1"]["alias"] == "R1", tb
try:
    p._dispatch()
    raise SystemExit("no fault")
except xmlrpc.client.Fault as f:
    assert 'method "_dispatch" is not supported' in f.faultString, f.faultString
print("ok")
)";
    const std::string command =
        std::string(python) + " " + script + " " + std::to_string(b._serverport()) + " > " + dir_.file("out.txt");
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream out(dir_.file("out.txt"));
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "ok");
  });
}

}  // namespace
}  // namespace tarvex::testing
