{
  "targets": [
    {
      "target_name": "signer",
      "sources": [
        "src/signer.cc",
        "src/errors.cc",
        "src/scheduler.cc",
        "src/batch.cc",
        "src/wee/operations.cc",
        "src/wee/trailer.cc",
        "src/wee/turns.cc"
      ],
      # Node-API's headers alone, from node-api-headers: the host's own
      # (node, V8, libuv) are left out, so nothing else can be used.
      "include_dirs=": ["<!(node -p \"require('node-api-headers').include_dir\")"],
      "defines": ["NAPI_VERSION=8"],
      "conditions": [
        ["OS=='win'", {
          # The host's functions are bound at run time to whichever
          # executable loaded the addon (node-gyp's delay-load hook).
          "win_delay_load_hook": "true",
          "sources": ["src/wee/file_win.cc"],
          "defines": ["WIN32_LEAN_AND_MEAN", "NOMINMAX", "UNICODE", "_UNICODE"],
          "msvs_settings": {
            "VCCLCompilerTool": {"WarningLevel": 3, "AdditionalOptions": ["/utf-8"]}
          }
        }, {
          "sources": ["src/wee/file_posix.cc"],
          "defines": ["_FILE_OFFSET_BITS=64"],
          "cflags_cc": ["-Wall", "-Wextra"]
        }],
        ["OS=='mac'", {
          # Host functions stay unbound and are looked up in the loading
          # process (node-gyp links addons with -undefined dynamic_lookup).
          "xcode_settings": {
            "MACOSX_DEPLOYMENT_TARGET": "10.15",
            "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
            "OTHER_CPLUSPLUSFLAGS": ["-Wall", "-Wextra"]
          }
        }]
      ]
    }
  ]
}
