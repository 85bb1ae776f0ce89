# Read by ctest: the GoogleTest cases that run longest, with their seconds on two loaded cores. ctest starts
# the tests of most cost first; a clean build folder has no record of earlier runs, and these would
# otherwise start in the order they were found and could be the last ones running. A name no test has
# is passed over.
set(orvane_test_costs
    DockWindow.ASizeAskedOfAMaximizedWindowIsTheSizeItIsRestoredTo 30
    InputWindow.EveryCtrlSTapBetweenTwoFramesStartsASave 30
    SceneMeasures.SameBitsOnOneThreadAndOnThePool 27
    ReconstructionGrowth.GrowsEveryCameraFromASeedPairAndRecoversTheFocal 20
    AtlasWarps.FromAtlasMapsAndRemapsKeepTheirBitsForAnyThreadCount 17
    Reply.TakeAndWithdrawRacingHaveExactlyOneWinner 10)
while(orvane_test_costs)
  list(POP_FRONT orvane_test_costs orvane_test orvane_cost)
  set_tests_properties(${orvane_test} PROPERTIES COST ${orvane_cost})
endwhile()
