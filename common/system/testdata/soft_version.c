/* No code: the library exists for its version resource. */
int zn_soft_version_marker = 1;
