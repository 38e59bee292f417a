# The model container's master secret and key-derivation labels are build settings. The build turns
# them into a masked table (see engine/model/ModelSecretTable.cmake) so that neither appears whole in a binary.
set(QM_MODEL_MASTER_SECRET_HEX "5b1e9c07d4a36f82e0c94b15a7d23e6f0891c4bd72f3a5e61c08d94e2b7fa3c6d15e9b04"
    CACHE STRING "Master secret of the model containers: 36 bytes as 72 hex digits")
set(QM_MODEL_LABEL_ROOT "Quillmar-model-root-v2.0" CACHE STRING "Root key label (24 ASCII characters)")
set(QM_MODEL_LABEL_CIPHER "Quillmar-model-cipher-v2.0" CACHE STRING "Encryption key label (26 ASCII characters)")
set(QM_MODEL_LABEL_AUTH "Quillmar-model-authenticate-v2" CACHE STRING "Authentication key label (30 ASCII characters)")
mark_as_advanced(QM_MODEL_MASTER_SECRET_HEX QM_MODEL_LABEL_ROOT QM_MODEL_LABEL_CIPHER QM_MODEL_LABEL_AUTH)
