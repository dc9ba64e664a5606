# Configuring refuses a schema folder that lacks schemas the core reads, and
# names them. Run with -DSOURCE_DIR=<tree> -DSCHEMA_DIR=<published schemas>
# -DWORK_DIR=<scratch folder>: a folder with only the 4.50 request schema is
# handed to rechnova_copy_schemas, which must stop with the missing names.
set(_folder "${WORK_DIR}/schemas-450-only")
file(REMOVE_RECURSE "${_folder}")
file(MAKE_DIRECTORY "${_folder}")
file(COPY "${SCHEMA_DIR}/generalInvoiceRequest_450.xsd" DESTINATION "${_folder}")
set(RECHNOVA_SCHEMA_DIR "${_folder}")
include("${SOURCE_DIR}/cmake/RechnovaSchemas.cmake")
rechnova_copy_schemas(none)
message(FATAL_ERROR "a folder without the 4.40, 4.30, signature and encryption schemas was taken")
