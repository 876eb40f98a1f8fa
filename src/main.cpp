/*
 * Passes the process arguments to run_app and exits with its result.
 */
#include "qt/qt_app.h"

int main(int argc, char** argv) { return quvo::run_app(argc, argv); }
