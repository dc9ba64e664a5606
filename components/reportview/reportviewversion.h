// The report renderer's file version: carried in libReportView.so's version
// record and known to ctlEnroll, which installs that file.
#pragma once

#define REPORTVIEW_VERSION_MAJOR 1
#define REPORTVIEW_VERSION_MINOR 0
#define REPORTVIEW_VERSION_BUILD 0
#define REPORTVIEW_VERSION_REVISION 0
