# The core library's sources, one line per component (header beside it), listed once for the main
# build and the fuzz build. A new component adds its source here.
set(KOBALIND_CORE_SOURCES
  AI/AI.cpp
  AI/LanguageModel.cpp
  AI/SemanticEmbedding.cpp
  Platform/BrowserLink.cpp
  Platform/DemoBrowser.cpp
  Platform/DesktopWorkspace.cpp
  Platform/ExtensionBrowser.cpp
  Platform/NotificationCenter.cpp
  Platform/SimulatedBrowser.cpp
  Store/ChangeRecords.cpp
  Store/Library.cpp
  Store/LibraryFormat.cpp
  Store/LibraryReader.cpp
  Store/LibraryMerge.cpp
  Store/PieceCache.cpp
  Store/Store.cpp
  Store/WriterState.cpp
  System/Allocator.cpp
  System/Assert.cpp
  System/CoreEnvironment.cpp
  System/FileIO.cpp
  System/JsonShape.cpp
  System/LineAssembler.cpp
  System/LocalSocket.cpp
  System/MemoryPages.cpp
  System/MessageFrame.cpp
  System/Parallel.cpp
  System/Paths.cpp
  System/SerialGate.cpp
  Text/Characters.cpp
  Text/ContextHints.cpp
  Text/Embedder.cpp
  Text/Entities.cpp
  Text/KeywordName.cpp
  Text/Keywords.cpp
  Text/LaneArithmetic.cpp
  Text/ReadableText.cpp
  Text/SearchFilters.cpp
  Text/SearchIndex.cpp
  Text/SearchMemo.cpp
  Text/SearchQuery.cpp
  Text/SearchScore.cpp
  Text/Sentences.cpp
  Text/Summarizer.cpp
  Text/TabOrder.cpp
  Text/TopicClusterer.cpp
  Text/VectorFill.cpp
  Text/Words.cpp
  UseCases/Chat.cpp
  UseCases/ContextReader.cpp
  UseCases/MCPServer.cpp
  UseCases/PageFetcher.cpp
  UseCases/PageSource.cpp
  UseCases/Reminders.cpp
  UseCases/BrowserBridge.cpp
  UseCases/SleepPipeline.cpp
  UseCases/SleepRun.cpp
  UseCases/SleepSources.cpp
  Values/BreakWalk.cpp
  Values/CoreTypes.cpp
  Values/DemoData.cpp
  Values/Fmt.cpp
  Values/IsoDate.cpp
  Values/LibraryEdits.cpp
  Values/Models.cpp
  Values/SleepTypes.cpp
  Values/TabList.cpp
  Values/VectorCache.cpp
  Values/Unicode.cpp
)
list(TRANSFORM KOBALIND_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)

# The limits of the link between the engine, the browser host and the extension live in one file
# beside the extension, which reads it at start; the core is built with the same numbers.
get_filename_component(KOBALIND_LINK_LIMITS ${CMAKE_CURRENT_LIST_DIR}/../../Extension/link-limits.json ABSOLUTE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KOBALIND_LINK_LIMITS})
file(READ ${KOBALIND_LINK_LIMITS} kobalind_link_limits_text)
set(kobalind_link_definitions)
foreach(key maxTabIdsPerRequest maxUrlsPerRequest maxUrlLength maxRequestBytes heartbeatMs patiencePerTabMs)
  string(JSON value GET ${kobalind_link_limits_text} ${key})
  list(APPEND kobalind_link_definitions KOBALIND_LINK_${key}=${value})
endforeach()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/Platform/BrowserLink.cpp PROPERTIES
  COMPILE_DEFINITIONS "${kobalind_link_definitions}")
