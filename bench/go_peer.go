// A Go net/http server that parses and writes the same JSON as the example API's echo and sum, with
// the same headers, and serves a directory of files: the peer of the load benchmarks.
//
//	go run bench/go_peer.go PORT ROOT DESCRIPTOR
//
// ROOT is served below "/"; DESCRIPTOR is a file whose bytes answer GET /1/example/dazevo.json.
package main

import (
	"encoding/json"
	"net/http"
	"os"
)

func setHeaders(w http.ResponseWriter, cache string) {
	h := w.Header()
	h.Set("Access-Control-Allow-Origin", "*")
	h.Set("Access-Control-Allow-Methods", "GET, POST")
	h.Set("Access-Control-Allow-Headers", "Content-Type")
	h.Set("Cache-Control", cache)
	h.Set("Content-Type", "application/json; charset=utf-8")
}

type failure struct {
	Code    string `json:"code"`
	Message string `json:"message"`
}

type reply struct {
	Result any      `json:"result"`
	Error  *failure `json:"error,omitempty"`
}

func call(w http.ResponseWriter, r *http.Request, run func(params []json.RawMessage) (any, error)) {
	setHeaders(w, "no-store")
	var req struct {
		Params []json.RawMessage `json:"params"`
	}
	var out reply
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		out.Error = &failure{"dazevo:badRequest", err.Error()}
	} else if res, err := run(req.Params); err != nil {
		out.Error = &failure{"dazevo:badParams", err.Error()}
	} else {
		out.Result = res
	}
	json.NewEncoder(w).Encode(out) // Encode ends the value with a line feed
}

func main() {
	port, root := os.Args[1], os.Args[2]
	descriptor, err := os.ReadFile(os.Args[3])
	if err != nil {
		panic(err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/1/example/echo", func(w http.ResponseWriter, r *http.Request) {
		call(w, r, func(p []json.RawMessage) (any, error) {
			var s string
			if len(p) > 0 {
				if err := json.Unmarshal(p[0], &s); err != nil {
					return nil, err
				}
			}
			return s, nil
		})
	})
	mux.HandleFunc("/1/example/sum", func(w http.ResponseWriter, r *http.Request) {
		call(w, r, func(p []json.RawMessage) (any, error) {
			var a, b int64
			for i, v := range []*int64{&a, &b} {
				if i < len(p) {
					if err := json.Unmarshal(p[i], v); err != nil {
						return nil, err
					}
				}
			}
			return a + b, nil
		})
	})
	mux.HandleFunc("/1/example/dazevo.json", func(w http.ResponseWriter, r *http.Request) {
		setHeaders(w, "no-cache")
		w.Write(descriptor)
	})
	mux.Handle("/", http.FileServer(http.Dir(root)))
	if err := http.ListenAndServe("127.0.0.1:"+port, mux); err != nil {
		panic(err)
	}
}
