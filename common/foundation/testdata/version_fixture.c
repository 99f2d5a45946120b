/* No code: the library exists for its version resource. */
int zn_version_fixture_marker = 1;
