// The "FX3" page against a started device: "Reset" resets the bridge's GPIF II
// interface through the driver, with no buffer; an unbound page sends nothing.
#include <gtest/gtest.h>

#include "Tools/QM540_Tool/FX3Page.h"
#include "Tools/QM540_Tool/hw_access_records.h"
#include "Tools/QM540_Tool/resource.h"
#include "tests/tool/sim_page_rig.h"

namespace kx::test {
namespace {

using Fx3Page = BoundPage<CFX3Page>;

// Cases run in order on one open page; the first expects one GPIF reset, and the second a stalled
// command pipe, a failed result, no reset and still no message box.
TEST_F(Fx3Page, ResetSendsTheGpifResetWithoutABufferAndReportsNothing) {
  const struct {
    const char* what;
    bool stallCommands;
    HRESULT result;
    uint32_t resets;
  } kCases[] = {
      {"a bridge that takes it", false, S_OK, 1},
      {"a bridge that stalls its commands", true, HRESULT_FROM_NT(STATUS_UNSUCCESSFUL), 0},
  };
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(window.Text(IDC_FX3_RESET), L"Reset");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The stall is injected in the second case only.
    if (c.stallCommands) rig.board->InjectTransferFault(sim::Pipe::Command, sim::TransferFault::Stall);
    // Counted as a difference, because the first case's reset is still in the board's total.
    const uint32_t before = rig.board->GpifResets();
    window.Press(IDC_FX3_RESET);
    const auto requests = TakeSent();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].set);
    EXPECT_EQ(requests[0].propertySet, PROPSETID_HwAccess);
    EXPECT_EQ(requests[0].item, HWACCESS_GPIF_RESET);
    // The reset request carries neither an instance nor a data buffer.
    EXPECT_TRUE(requests[0].record.empty());
    EXPECT_TRUE(requests[0].answer.empty());
    EXPECT_EQ(requests[0].result, c.result);
    EXPECT_EQ(rig.board->GpifResets() - before, c.resets);
    EXPECT_EQ(Boxes(), std::vector<std::wstring>{});
  }
}

// Releasing the global after Open unbinds the page; pressing Reset then shows a box and no request
// reaches the board.
TEST_F(Fx3Page, AnUnboundPageSaysSoAndSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  g_pKsPropertySet.Release();
  window.Press(IDC_FX3_RESET);
  EXPECT_EQ(Boxes(), std::vector<std::wstring>{L"no device bound"});
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(rig.board->GpifResets(), 0u);
}

}  // namespace
}  // namespace kx::test
